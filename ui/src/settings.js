// The leading whole number of a stored text, sign included: "7.9" is 7, "12ab" is 12,
// a text without leading digits is none.
export function leadingWholeNumber(text) {
  const number = Number.parseInt(String(text), 10);
  return Number.isNaN(number) ? null : number;
}

const nonZeroOr = (fallback) => (text) => leadingWholeNumber(text) || fallback;
const positiveOr = (fallback) => (text) => {
  const number = leadingWholeNumber(text);
  return number !== null && number > 0 ? number : fallback;
};
const textOr = (fallback) => (text) => (text === '' || text === null || text === undefined ? fallback : text);

// The ranges that the check tab's controls declare. A value outside them would reach the
// worker as it stands (a rest of 100000 minutes, a batch of 0), so the page holds every
// typed, stored and sent value inside them.
export const CHECK_BOUNDS = {
  months: [1, 12],
  delayMin: [1, 60],
  delayMax: [1, 60],
  batchSize: [1, 100],
  restMinutes: [1, 60],
};

// The whole number nearest to the value, inside the field's bounds; null for a value that
// reads as no number (an empty field among them).
export function boundCheckSetting(field, value) {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  if (typeof number !== 'number' || !Number.isFinite(number)) return null;
  const [min, max] = CHECK_BOUNDS[field];
  return Math.min(max, Math.max(min, Math.round(number)));
}

const bounded = (field, read) => (text) => boundCheckSetting(field, read(text));

const SETTING_RULES = {
  inactive_post_months: { record: 'globalSettings', field: 'inactive_post_months', read: nonZeroOr(6) },
  inactive_reply_months: { record: 'globalSettings', field: 'inactive_reply_months', read: nonZeroOr(6) },
  unfollow_mode: { record: 'globalSettings', field: 'unfollow_mode', read: textOr('manual') },
  language: { record: 'globalSettings', field: 'language', read: textOr('en-US') },
  check_months: { record: 'checkSettings', field: 'months', read: bounded('months', nonZeroOr(6)) },
  check_delay_min: { record: 'checkSettings', field: 'delayMin', read: bounded('delayMin', nonZeroOr(5)) },
  check_delay_max: { record: 'checkSettings', field: 'delayMax', read: bounded('delayMax', nonZeroOr(10)) },
  check_batch_size: { record: 'checkSettings', field: 'batchSize', read: bounded('batchSize', positiveOr(50)) },
  check_rest_minutes: { record: 'checkSettings', field: 'restMinutes', read: bounded('restMinutes', positiveOr(15)) },
};

// Applies stored [key, value] pairs in order; unknown keys are ignored. Returns the
// language that the last `language` pair asks for, or null when there was none.
export function applyStoredSettings(pairs, records) {
  let language = null;
  for (const pair of Array.isArray(pairs) ? pairs : []) {
    if (!Array.isArray(pair)) continue;
    const [key, value] = pair;
    const rule = Object.hasOwn(SETTING_RULES, key) ? SETTING_RULES[key] : null;
    if (!rule) continue;
    const result = rule.read(value);
    records[rule.record][rule.field] = result;
    if (key === 'language') language = result;
  }
  return language;
}

// A setting is stored as text: numbers in decimal, texts unchanged. An empty
// control has no text, which stops the saving.
export function settingText(key, value) {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (typeof value === 'string') return value;
  throw new Error(`${key} has no value`);
}

export const CHECK_SETTING_KEYS = [
  ['check_months', 'months'],
  ['check_delay_min', 'delayMin'],
  ['check_delay_max', 'delayMax'],
  ['check_batch_size', 'batchSize'],
  ['check_rest_minutes', 'restMinutes'],
];

export const GLOBAL_SETTING_KEYS = ['inactive_post_months', 'inactive_reply_months', 'unfollow_mode', 'language'];
