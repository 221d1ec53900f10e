#!/usr/bin/env node
// Stands in for brantel beside a copy of corvane: it does what plan.json beside it says, in the
// worker's own report lines. Asked to collect, it reports the plan's accounts. Asked to check, it
// waits `quietMs` (the page hears nothing meanwhile), then reports `accounts` in one go and ends on a
// burst of `burst` log lines, all as fast as the pipe takes them; with `waitForStop` it then notes
// that all were taken (the file "printed" beside it) and waits for the check's stop file before its
// result line, as a worker stopped at its next account does.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const folder = path.dirname(fileURLToPath(import.meta.url));
const plan = JSON.parse(fs.readFileSync(path.join(folder, 'plan.json'), 'utf8'));
const task = process.argv[2];
const option = (name) => process.argv[process.argv.indexOf(name) + 1];
const time = () => new Date().toISOString().replace('Z', '');
const log = (message) => JSON.stringify({ type: 'log', message, level: 'info', time: time() });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function collectLines() {
  const lines = plan.accounts.map((username) =>
    JSON.stringify({ type: 'user', username, display_name: username, avatar_url: null, time: time() }),
  );
  const count = plan.accounts.length;
  lines.push(JSON.stringify({ type: 'result', success: true, count, inserted: count, message: 'collected', time: time() }));
  return lines;
}

function checkLines() {
  const lines = [];
  const total = plan.accounts.length;
  plan.accounts.forEach((username, i) => {
    lines.push(JSON.stringify({ type: 'progress', current: i + 1, total, time: time() }));
    lines.push(log(`${plan.run} checks @${username}`));
    lines.push(
      JSON.stringify({
        type: 'check',
        username,
        followers_count: 10,
        following_count: 20,
        last_post_at: null,
        last_reply_at: null,
        is_inactive: true,
        is_suspended: false,
        time: time(),
      }),
    );
  });
  for (let i = 1; i <= plan.burst; i += 1) lines.push(log(`${plan.run} burst ${i} of ${plan.burst}`));
  return lines;
}

function checkResult() {
  const count = plan.accounts.length;
  return JSON.stringify({ type: 'result', success: true, count, inserted: count, message: `${plan.run} done`, time: time() });
}

// Whole lines in one write, as a worker that prints faster than its reader takes them.
const print = (lines) => fs.writeSync(1, `${lines.join('\n')}\n`);

if (task === 'collect') {
  print(collectLines());
} else if (task === 'check') {
  await sleep(plan.quietMs ?? 0);
  print(checkLines());
  if (plan.waitForStop) {
    fs.writeFileSync(path.join(folder, 'printed'), '');
    const stopFile = path.join(path.dirname(option('--db-path')), '.checker_stop');
    while (!fs.existsSync(stopFile)) await sleep(50);
    print([log(`${plan.run} stopped`)]);
  }
  print([checkResult()]);
}
