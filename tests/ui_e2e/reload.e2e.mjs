// The page loaded again in the real corvane window while a run it started is under way, driven
// through WebKitWebDriver under Xvfb, with a stub worker (reload_worker.mjs) that waits for its
// stop file: the new page shows that run's Stop and not an idle Start, its Stop ends the run, and
// the run's end shows as on the page that started it. Something listens on the fixed debugging
// port, so that the page takes Chrome for running and enables Start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { PageDriver } from './page_driver.mjs';
import { appWithStubWorker, holdDebugPort, stubSystemCommands, userEnvironment, waitUntil } from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const LOG = 'main .log-pane';
const ACCOUNTS = Array.from({ length: 12 }, (_, i) => `acct_${String(i + 1).padStart(2, '0')}`);
// Long enough for a loaded machine to take the page's start-up, short next to a run.
const PAGE_READY_MS = 20000;

let display;
let window;
let page;
let scratch;
let app;
let database;
let portHolder;

const plan = (fields) => fs.writeFileSync(path.join(app, 'plan.json'), JSON.stringify(fields));

// Another program's write to the store, which no event tells the page of.
function addAccount(username) {
  const run = spawnSync('python3', [
    '-c',
    `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=30)
c.execute("INSERT INTO following_users (username, created_at, updated_at) VALUES (?, '2024-01-01 00:00:00', '2024-01-01 00:00:00')", (sys.argv[2],))
c.commit()`,
    database,
    username,
  ]);
  assert.equal(run.status, 0, run.stderr.toString());
}

async function storeCount(command) {
  const answer = await window.invoke(command);
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

// What the tab offers: its Start button's label (without the busy hourglass) and whether it takes a
// click, and its Stop.
function runControls(run) {
  return page.script(
    `const start = document.querySelector(arguments[0]);
     const stop = document.querySelector(arguments[1]);
     return { start: start?.innerText.replace('⏳', '').trim() ?? null, startEnabled: !!start && !start.disabled,
              stop: stop?.innerText.trim() ?? null };`,
    [`[data-test="${run.start}"]`, `[data-test="${run.stop}"]`],
  );
}

// The page once loaded again, on the run's tab, as soon as it shows the run's Stop (or after a
// bound, as it is then).
async function reloadedOn(run) {
  await page.reload();
  await page.openTab(run.tab);
  await window
    .waitFor('the run\'s Stop', `return !!document.querySelector('[data-test="${run.stop}"]');`, PAGE_READY_MS)
    .catch(() => {});
  return runControls(run);
}

// The element's text once it begins with the given text, or as it is after a bound.
async function shownOnceBegun(css, beginning) {
  const script = `return document.querySelector(${JSON.stringify(css)})?.innerText.startsWith(${JSON.stringify(beginning)});`;
  await window.waitFor(`"${beginning}" in ${css}`, script, PAGE_READY_MS).catch(() => {});
  return page.text(css);
}

async function screenshots(language) {
  const folder = process.env.CORVANE_SCREENSHOT_DIR;
  if (!folder) return;
  for (const [width, height] of [
    [1200, 800],
    [1000, 600],
  ]) {
    await page.resize(width, height);
    const spread = await page.screenshot(`reloaded-check-${language}-${width}x${height}`, scratch);
    assert.ok(spread > 0, 'the screenshot shows the page');
  }
  await page.resize(1200, 800);
}

// Loads the page again in the given language, the run still under way.
async function switchLanguage(run, language) {
  await page.script('localStorage.setItem("app_language", arguments[0]);', [language]);
  return reloadedOn(run);
}

before(async () => {
  scratch = tempDir('corvane-reload-e2e-');
  app = appWithStubWorker(corvane, scratch, 'reload_worker.mjs');
  portHolder = await holdDebugPort();
  display = await startDisplay();
  const env = userEnvironment(scratch, stubSystemCommands(scratch));
  database = path.join(env.APPDATA, 'Corvane', 'brantel.db');
  window = await Window.open({ corvane: path.join(app, 'corvane'), display: display.display, env });
  page = new PageDriver(window, process.env.CORVANE_SCREENSHOT_DIR);
  await window.waitFor('the page', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  plan({ accounts: ACCOUNTS });
  const collected = await window.invoke('run_collector', {});
  assert.equal(collected.ok, true, JSON.stringify(collected));
});

after(async () => {
  await window?.close();
  display?.stop();
  portHolder?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const RUNS = [
  {
    task: 'check',
    tab: 'check',
    start: 'check-start',
    stop: 'check-stop',
    stopFile: '.checker_stop',
    idle: 'Start',
    busy: 'Checking',
    stopped: 'Check stopped',
    complete: 'Check complete',
    screenshots: true,
  },
  {
    task: 'collect',
    tab: 'collect',
    start: 'collect-start',
    stop: 'collect-stop',
    stopFile: '.collector_stop',
    idle: 'Start Collect',
    busy: 'Collecting',
    stopped: 'Collection stopped',
    complete: 'Collection complete',
    screenshots: false,
  },
];

// Ends the stub's run through its stop file, so that the next test finds no run under way.
async function endRun(run) {
  const stopFile = path.join(path.dirname(database), run.stopFile);
  fs.writeFileSync(stopFile, 'stop');
  await waitUntil('the stub worker to take its stop', () => !fs.existsSync(stopFile), 30000).catch(() => {});
}

// Starts the run from its tab, loads the page again while it is under way, and ends it from there.
async function reloadedDuringRun(run) {
  const printed = path.join(app, 'printed');
  fs.rmSync(printed, { force: true });
  plan({ accounts: ACCOUNTS, waitForStop: true });
  await page.reload();
  await page.openTab(run.tab);
  await page.click(`[data-test="${run.start}"]`);
  await waitUntil('the worker to have printed its lines', () => fs.existsSync(printed), 60000);

  const underWay = { start: run.busy, startEnabled: false, stop: 'Stop' };
  assert.deepEqual(await reloadedOn(run), underWay, 'the reloaded page shows the run under way');
  if (run.screenshots) {
    await screenshots('en');
    assert.deepEqual(await switchLanguage(run, 'zh-CN'), { start: '检测中', startEnabled: false, stop: '停止' });
    await screenshots('zh');
    assert.deepEqual(await switchLanguage(run, 'en-US'), underWay);
  }

  // Written while the run goes on, by no event: the page shows it only once it reloads the store's counts.
  addAccount(`late_${run.task}`);
  await page.click(`[data-test="${run.stop}"]`);
  await window.waitFor(
    'Start offered again',
    `const start = document.querySelector('[data-test="${run.start}"]');
     return !!start && !start.disabled && start.innerText.trim() === ${JSON.stringify(run.idle)};`,
    PAGE_READY_MS,
  );
  // The pane draws a new line once it has scrolled to it.
  const ended = JSON.stringify(`${run.complete}: `);
  await window
    .waitFor('the run\'s end in the log', `return document.querySelector('${LOG}')?.innerText.includes(${ended});`, PAGE_READY_MS)
    .catch(() => {});
  const lines = await page.logLines();
  const result = lines.at(-1).startsWith(`${run.complete}: `) ? JSON.parse(lines.at(-1).slice(run.complete.length + 2)) : null;
  assert.deepEqual(
    { last: lines.slice(-2).map((line) => line.replace(/: \{.*/, ': {...}')), result },
    {
      last: [run.stopped, `${run.complete}: {...}`],
      result: { success: true, count: ACCOUNTS.length, inserted: ACCOUNTS.length, message: `${run.task} stopped` },
    },
  );
  assert.equal(await runControls(run).then((controls) => controls.stop), null, 'Stop is gone');
  const users = await storeCount('get_user_count');
  assert.equal(await shownOnceBegun('[data-test="user-count"]', `${users} `), `${users} users`);
  if (run.task === 'check') {
    const unchecked = await storeCount('get_unchecked_count');
    assert.equal(unchecked, 1, 'the account written during the run is not checked');
    assert.equal(
      await shownOnceBegun('[data-test="check-counts"]', `Unchecked: ${unchecked} `),
      `Unchecked: ${unchecked} / Checked: ${users - unchecked}`,
    );
  }
}

for (const run of RUNS) {
  test(`a ${run.task} under way when the page loads again shows its Stop, which ends it, and then its end`, async () => {
    try {
      await reloadedDuringRun(run);
    } catch (error) {
      await endRun(run);
      throw error;
    }
  });
}
