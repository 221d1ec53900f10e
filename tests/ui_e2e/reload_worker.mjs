#!/usr/bin/env node
// Stands in for brantel beside a copy of corvane: it does what plan.json beside it says, in the
// worker's own report lines. Asked to collect it reports the plan's accounts; asked to check it
// reports each of them checked and inactive. With `waitForStop` it then notes that all were printed
// (the file "printed" beside it) and waits for the run's stop file before its result line, as a
// worker stopped at its next account does, and ends on the result of a stopped run.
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
const print = (lines) => fs.writeSync(1, `${lines.join('\n')}\n`);

const STOP_FILES = { collect: '.collector_stop', check: '.checker_stop' };

function collectLines() {
  return plan.accounts.map((username) =>
    JSON.stringify({ type: 'user', username, display_name: username, avatar_url: null, time: time() }),
  );
}

function checkLines() {
  const total = plan.accounts.length;
  return plan.accounts.flatMap((username, i) => [
    JSON.stringify({ type: 'progress', current: i + 1, total, time: time() }),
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
  ]);
}

const stopFile = path.join(path.dirname(option('--db-path')), STOP_FILES[task]);
// A stop asked for before this run began is not meant for it.
fs.rmSync(stopFile, { force: true });
print([log(`${task} begins`), ...(task === 'collect' ? collectLines() : checkLines())]);
let ending = `${task} done`;
if (plan.waitForStop) {
  fs.writeFileSync(path.join(folder, 'printed'), '');
  while (!fs.existsSync(stopFile)) await sleep(50);
  fs.rmSync(stopFile);
  ending = `${task} stopped`;
}
const count = plan.accounts.length;
print([JSON.stringify({ success: true, count, inserted: count, message: ending, time: time() })]);
