const CHINESE_UNITS = [
  { limit: 100000000, suffix: '亿' },
  { limit: 10000, suffix: '万' },
];
const WESTERN_UNITS = [
  { limit: 1000000000, suffix: 'B' },
  { limit: 1000000, suffix: 'M' },
  { limit: 1000, suffix: 'K' },
];

export function formatCount(count, language) {
  if (count === undefined || count === null) return '0';
  const units = language === 'zh-CN' ? CHINESE_UNITS : WESTERN_UNITS;
  const unit = units.find(({ limit }) => count >= limit);
  if (unit) return `${(count / unit.limit).toFixed(1)}${unit.suffix}`;
  return Number(count).toLocaleString();
}

// Read ISO texts ourselves: engines differ on six-digit fractions, on zone-less
// texts and on how leniently they take other texts, and the worker writes such texts.
const ISO_DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$/i;

function zoneOffsetMinutes(zone) {
  if (zone.toUpperCase() === 'Z') return 0;
  const sign = zone.startsWith('-') ? -1 : 1;
  const digits = zone.slice(1).replace(':', '');
  return sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2) || 0));
}

function isValidClock(year, month, day, hour, minute, second) {
  const calendar = new Date(Date.UTC(year, month, day));
  return (
    calendar.getUTCMonth() === month && calendar.getUTCDate() === day && hour < 24 && minute < 60 && second < 60
  );
}

export function parseDateTime(text) {
  if (typeof text !== 'string') return null;
  const match = ISO_DATE_TIME.exec(text.trim());
  if (!match) return null;
  const [, year, month, day, hour = '0', minute = '0', second = '0', fraction = '', zone] = match;
  const fields = [Number(year), Number(month) - 1, Number(day), Number(hour), Number(minute), Number(second)];
  if (!isValidClock(...fields)) return null;
  const millis = Number(fraction.padEnd(3, '0').slice(0, 3));
  if (zone === undefined) return new Date(...fields, millis);
  return new Date(Date.UTC(...fields, millis) - zoneOffsetMinutes(zone) * 60000);
}

export function formatDateTime(text) {
  const date = parseDateTime(text);
  if (!date) return '';
  const time = date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return `${date.toLocaleDateString()} ${time}`;
}
