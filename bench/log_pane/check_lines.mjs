// A check run's report lines, in the worker's own text form (", " and ": " between members,
// local time without a zone): for each account its progress line, the log lines of its profile
// read, its check line and the wait before the next one, with a rest line after each batch.
const BATCH_SIZE = 50;

const quote = (text) => JSON.stringify(text);
const member = (key, value) => `${quote(key)}: ${value}`;
const line = (members) => `{${members.join(', ')}}`;

function localTime(sequence) {
  const seconds = String(sequence % 60).padStart(2, '0');
  return `2026-12-17T09:${String(Math.floor(sequence / 60) % 60).padStart(2, '0')}:${seconds}.${String(100000 + (sequence % 900000))}`;
}

const logLine = (message, level, sequence) =>
  line([member('type', quote('log')), member('message', quote(message)), member('level', quote(level)), member('time', quote(localTime(sequence)))]);

// The lines of one account, each with whether the page shows it in the check log.
function accountLines(account, total, sequence) {
  const handle = `user_${account}`;
  const inactive = account % 3 === 0;
  const followers = 100 + ((account * 7919) % 250000);
  const lines = [
    [false, line([member('type', quote('progress')), member('current', account), member('total', total), member('time', quote(localTime(sequence)))])],
    [true, logLine(`Access user profile: https://x.com/${handle}`, 'info', sequence)],
    [true, logLine(`Click replies tab: @${handle}`, 'info', sequence)],
  ];
  if (account % 17 === 0) lines.push([true, logLine(`Reading @${handle} again: the profile header did not load`, 'warning', sequence)]);
  if (account % 97 === 0) lines.push([true, logLine(`Failed to check user ${handle}: no post time on the page`, 'error', sequence)]);
  lines.push([true, logLine(`User ${handle}: followers=${followers}, following=${account % 900}, inactive=${inactive ? 'True' : 'False'}`, 'info', sequence)]);
  lines.push([
    false,
    line([
      member('type', quote('check')),
      member('username', quote(handle)),
      member('followers_count', followers),
      member('following_count', account % 900),
      member('last_post_at', quote('2025-01-05T10:00:00.000Z')),
      member('last_reply_at', 'null'),
      member('is_inactive', String(inactive)),
      member('is_suspended', 'false'),
      member('time', quote(localTime(sequence))),
    ]),
  ]);
  if (inactive) lines.push([true, logLine(`User @${handle} is inactive, status recorded`, 'info', sequence)]);
  lines.push([true, logLine(`Waiting ${5 + (account % 6)} seconds before continue...`, 'info', sequence)]);
  if (account % BATCH_SIZE === 0) lines.push([true, logLine(`Checked ${BATCH_SIZE} users, rest 15 minutes...`, 'info', sequence)]);
  return lines;
}

// The worker's output lines of a check that logs `logLines` lines (result line excluded).
export function* checkRunLines(logLines, firstAccount = 1) {
  let logged = 0;
  const total = firstAccount + Math.ceil(logLines / 5);
  for (let account = firstAccount; logged < logLines; account += 1) {
    for (const [shown, text] of accountLines(account, total, account)) {
      if (shown) {
        if (logged === logLines) continue;
        logged += 1;
      }
      yield text;
    }
  }
}

export const resultLine = (count) =>
  line([
    member('type', quote('result')),
    member('success', 'true'),
    member('count', count),
    member('inserted', count),
    member('message', quote(`Check complete, total checked ${count} users`)),
    member('time', quote(localTime(count))),
  ]);

// The payloads of the check log's lines as the page's events carry them.
export function checkLogPayloads(logLines, firstAccount = 1) {
  const payloads = [];
  for (const text of checkRunLines(logLines, firstAccount)) {
    const object = JSON.parse(text);
    if (object.type === 'log') payloads.push(object);
  }
  return payloads;
}
