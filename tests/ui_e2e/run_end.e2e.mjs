// A run's end in the real corvane window under Xvfb, driven through WebKitWebDriver: check runs
// started with the page's own Start button, each ending on a burst of lines from a stub worker
// (run_end_worker.mjs). Something listens on the fixed debugging port, so that the page takes
// Chrome for running and enables Start; the stub itself never connects to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { PageDriver } from './page_driver.mjs';
import {
  appWithStubWorker,
  childPids,
  holdDebugPort,
  processGone,
  processName,
  stubSystemCommands,
  userEnvironment,
  waitUntil,
} from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const ACCOUNTS = 100;
const RUNS = 10;
const ACCOUNTS_PER_RUN = 10;
const BURST = 300;
// Longer than the engine keeps an unused script context for the bridge's messages (10 s), so
// that each run's answer comes after the page was quiet for that long.
const QUIET_RUN_MS = 11000;
const QUIET_RUNS = Number(process.env.CORVANE_RUN_END_LOOPS ?? 30);
const LOG = 'main .log-pane';

let display;
let window;
let page;
let scratch;
let app;
let portHolder;
let corvanePid;

const accounts = Array.from({ length: ACCOUNTS }, (_, i) => `acct_${String(i + 1).padStart(3, '0')}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const plan = (fields) => fs.writeFileSync(path.join(app, 'plan.json'), JSON.stringify(fields));

async function storeUncheckedCount() {
  const answer = await window.invoke('get_unchecked_count');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

// The pane's lines, the latest last.
function assertCorvaneLives(when) {
  assert.ok(!processGone(corvanePid), `corvane (pid ${corvanePid}) died ${when}`);
}

// Waits until the element's text holds every one of the texts.
function waitForTexts(what, css, texts, timeoutMs = 30000) {
  return window.waitFor(
    what,
    `const text = document.querySelector(${JSON.stringify(css)})?.innerText ?? '';
     return ${JSON.stringify(texts)}.every((part) => text.includes(part));`,
    timeoutMs,
  );
}

// Start is enabled again once the run's answer has come: the run has ended for the page.
function waitForRunEnd(run, timeoutMs) {
  return window.waitFor(
    `the end of ${run}`,
    `const start = document.querySelector('[data-test="check-start"]');
     return !!start && !start.disabled && !start.innerText.includes('Checking');`,
    timeoutMs,
  );
}

before(async () => {
  scratch = tempDir('corvane-run-end-e2e-');
  app = appWithStubWorker(corvane, scratch, 'run_end_worker.mjs');
  portHolder = await holdDebugPort();
  display = await startDisplay();
  const env = userEnvironment(scratch, stubSystemCommands(scratch));
  window = await Window.open({ corvane: path.join(app, 'corvane'), display: display.display, env });
  page = new PageDriver(window, process.env.CORVANE_SCREENSHOT_DIR);
  await window.waitFor('the page', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  corvanePid = childPids(window.driver.pid).find((pid) => processName(pid) === 'corvane');
  assert.ok(corvanePid, 'corvane runs under the driver');
  plan({ accounts });
  const collected = await window.invoke('run_collector', {});
  assert.equal(collected.ok, true, JSON.stringify(collected));
  // Loaded anew, the page shows the collected accounts and the browser as running.
  await page.reload();
  await page.openTab('check');
  await waitForTexts('the collected accounts', '[data-test="check-counts"]', [`Unchecked: ${ACCOUNTS} `]);
});

after(async () => {
  await window?.close();
  display?.stop();
  portHolder?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('a run that ends on a burst shows its end after all its lines, and the counts the store holds', async () => {
  const outcomes = [];
  for (let r = 1; r <= RUNS; r += 1) {
    const run = `run_${r}`;
    plan({ run, accounts: accounts.slice((r - 1) * ACCOUNTS_PER_RUN, r * ACCOUNTS_PER_RUN), burst: BURST });
    await page.click('[data-test="check-start"]');
    await waitForTexts(`${run}'s last line`, LOG, [`${run} burst ${BURST} of ${BURST}`]);
    await waitForRunEnd(run, 30000);
    // Time for any event still on its way to arrive.
    await sleep(500);
    const lines = await page.logLines();
    const counts = await page.text('[data-test="check-counts"]');
    const stored = await storeUncheckedCount();
    outcomes.push({
      run,
      lastLines: lines.slice(-2).map((line) => line.replace(/: \{.*/, ': {...}')),
      otherRuns: lines.filter((line) => /run_\d+ /.test(line) && !line.includes(`${run} `)).length,
      counts,
      stored,
    });
  }
  const expected = outcomes.map(({ run, stored }) => ({
    run,
    lastLines: [`${run} burst ${BURST} of ${BURST}`, 'Check complete: {...}'],
    otherRuns: 0,
    counts: `Unchecked: ${stored} / Checked: ${ACCOUNTS - stored}`,
    stored,
  }));
  assert.deepEqual(outcomes, expected);
  assert.equal(outcomes.at(-1).stored, ACCOUNTS - RUNS * ACCOUNTS_PER_RUN);
});

test('a new run started once a long run was stopped shows only its own lines', async () => {
  const FLOOD = 50000;
  // Counts the long run's lines as the page takes them.
  await page.script(
    `const deliver = window.__corvaneEmit;
     const seen = { lines: 0, deliver };
     window.__floodSeen = seen;
     window.__corvaneEmit = (event, payload) => {
       if (event === 'checker-log' && String(payload?.message).startsWith('flood ')) seen.lines += 1;
       deliver(event, payload);
     };`,
  );
  plan({ run: 'flood', accounts: [], burst: FLOOD, waitForStop: true });
  await page.click('[data-test="check-start"]');
  // Stopped once corvane has taken every line from the worker, while the page is still taking them.
  const printed = path.join(app, 'printed');
  await waitUntil('the worker to have printed its lines', () => fs.existsSync(printed), 60000);
  fs.rmSync(printed);
  await page.click('[data-test="check-stop"]');
  // The lines the page had when Start was enabled again, read as soon as it is.
  const seenAtStart = await window.waitFor(
    'Start enabled again',
    `const start = document.querySelector('[data-test="check-start"]');
     return !!start && !start.disabled && !start.innerText.includes('Checking') ? window.__floodSeen.lines : null;`,
    120000,
  );
  plan({ run: 'next', accounts: accounts.slice(0, 3), burst: 20 });
  await page.click('[data-test="check-start"]');
  await waitForTexts('the next run', LOG, ['next burst 20 of 20']);
  await waitForRunEnd('the next run', 30000);
  await sleep(2000);
  const lines = await page.logLines();
  const seenAtEnd = await page.script('window.__corvaneEmit = window.__floodSeen.deliver; return window.__floodSeen.lines;');
  assert.deepEqual(
    { seenAtStart, seenAfterStartEnabled: seenAtEnd - seenAtStart },
    { seenAtStart: FLOOD + 1, seenAfterStartEnabled: 0 },
  );
  assert.deepEqual(
    lines.filter((line) => !line.startsWith('next ')).map((line) => line.replace(/: \{.*/, ': {...}')),
    ['Check complete: {...}'],
  );
});

test('runs that each end after a quiet spell and a burst, the next started at once, never crash corvane', async () => {
  for (let r = 1; r <= QUIET_RUNS; r += 1) {
    const run = `quiet_${r}`;
    plan({ run, accounts: accounts.slice(0, 3), burst: BURST, quietMs: QUIET_RUN_MS });
    await page.click('[data-test="check-start"]');
    try {
      await window.waitFor(
        `${run} under way`,
        `return !!document.querySelector('[data-test="check-start"]')?.innerText.includes('Checking');`,
      );
      await waitForRunEnd(run, QUIET_RUN_MS + 30000);
    } finally {
      assertCorvaneLives(`at the end of ${run}`);
    }
  }
  // The next page actions after the last run's end are answered.
  assert.equal((await window.invoke('get_user_count')).value, ACCOUNTS);
  assertCorvaneLives('after the last run');
});
