// A real corvane and its real brantel, with a headless Chromium on the debugging port and the
// fake site, at the ends of their lives: killed outright while the worker rests between the
// batches of a check, the worker must not sit out its rest after the program that reads it is
// gone; closed while the worker marks an unfollow in a database that another program holds, the
// unfollow is still recorded, and a start meanwhile ends with its own window; closed at the click
// of an unfollow that X answers late while another program holds the database, the unfollow X
// took is recorded before the program ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import {
  childPids,
  endWorld,
  processGone,
  processName,
  startChromium,
  startFakeSite,
  stubSystemCommands,
  userEnvironment,
  waitUntil,
} from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const RUN_TIMEOUT_MS = 180000;
// Far less than the minute of rest that the worker would otherwise sit out.
const END_BOUND_MS = 15000;

const SCENARIO = {
  profiles: {
    first: { followers: '10', following: '3', articles: [{ time: '2020-01-05T10:00:00.000Z' }] },
    second: { followers: '20', following: '4', articles: [{ time: '2020-02-05T10:00:00.000Z' }] },
    third: { followers: '30', following: '5', articles: [{ time: '2020-03-05T10:00:00.000Z' }] },
    quiet: { followers: '7', following: '2', articles: [{ time: '2019-03-05T10:00:00.000Z' }] },
  },
  following_lists: { me: { users: ['first', 'second', 'third'].map((handle) => ({ handle })) } },
};

let display;
let window;
let scratch;
let site;
let chromium;
let systemCommands;

before(async () => {
  scratch = tempDir('corvane-lifetime-e2e-');
  systemCommands = stubSystemCommands(scratch);
  site = await startFakeSite(path.join(scratch, 'site'), SCENARIO);
  chromium = await startChromium(path.join(scratch, 'browser'), site.port);
  display = await startDisplay();
  window = await Window.open({ corvane, display: display.display, env: userEnvironment(scratch, systemCommands) });
  await window.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
});

after(() => endWorld({ window, chromium, site, display, scratch }));

test('a worker resting in a check ends soon after corvane is killed', { timeout: RUN_TIMEOUT_MS }, async () => {
  const collected = await window.invoke('run_collector', { username: 'me' });
  assert.equal(collected.ok && collected.value.success, true, JSON.stringify(collected));

  await window.run(
    `window.__checkerLog = [];
     const deliver = window.__corvaneEmit;
     window.__corvaneEmit = (name, payload) => {
       if (name === 'checker-log') window.__checkerLog.push(payload.message);
       deliver(name, payload);
     };
     window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: 'run_checker',
       args: JSON.stringify({months: 6, delayMin: 0, delayMax: 0, batchSize: 1, restMinutes: 1})});
     done(true);`,
  );
  await window.waitFor(
    'the rest after the first batch',
    "return window.__checkerLog.some((message) => message.includes('rest 1 minutes'))",
    RUN_TIMEOUT_MS,
  );
  const corvanePid = childPids(window.driver.pid).find((pid) => processName(pid) === 'corvane');
  const workerPid = childPids(corvanePid).find((pid) => processName(pid) === 'brantel');
  assert.ok(workerPid, 'the worker runs as a child of corvane');
  try {
    process.kill(corvanePid, 'SIGKILL');
    await waitUntil('the worker to end after corvane was killed', () => processGone(workerPid), END_BOUND_MS);
  } finally {
    if (!processGone(workerPid)) process.kill(workerPid, 'SIGKILL');
  }
});

// SQLite through Python's standard library, as another program that opens the database would.
function sql(database, statement) {
  const run = spawnSync('python3', ['-c', `import json, sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=30)
rows = c.execute(sys.argv[2]).fetchall()
c.commit()
print(json.dumps(rows))`, database, statement]);
  assert.equal(run.status, 0, run.stderr.toString());
  return JSON.parse(run.stdout.toString());
}

// Another program's exclusive transaction on the database, taken when asked and held until released.
// The program is started beforehand, so that taking the database costs no start-up however busy the
// machine is.
async function startDatabaseHolder(database) {
  const holder = spawn(
    'python3',
    ['-c', `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
print('ready', flush=True)
sys.stdin.readline()
c.execute('BEGIN EXCLUSIVE')
print('held', flush=True)
sys.stdin.readline()
c.execute('ROLLBACK')`, database],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  let output = '';
  holder.stdout.on('data', (chunk) => (output += chunk));
  const ended = new Promise((resolve) => holder.on('exit', resolve));
  await waitUntil('the database holder to start', () => output.includes('ready'), 60000).catch((error) => {
    holder.kill('SIGKILL');
    throw error;
  });
  return {
    take: async () => {
      holder.stdin.write('\n');
      await waitUntil('the database to be held', () => output.includes('held'), 10000);
    },
    release: async () => {
      holder.stdin.end('\n');
      await ended;
    },
    kill: () => holder.kill('SIGKILL'),
  };
}

// corvane through a wrapper that notes its standard error and its exit status.
function wrappedCorvane(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const wrapper = path.join(folder, 'run-corvane');
  fs.writeFileSync(
    wrapper,
    `#!/bin/sh
"${corvane}" "$@" 2>"${folder}/stderr"
echo $? > "${folder}/status.new" && mv "${folder}/status.new" "${folder}/status"
`,
    { mode: 0o755 },
  );
  return {
    wrapper,
    stderr: () => (fs.existsSync(path.join(folder, 'stderr')) ? fs.readFileSync(path.join(folder, 'stderr'), 'utf8') : ''),
    status: () => (fs.existsSync(path.join(folder, 'status')) ? Number(fs.readFileSync(path.join(folder, 'status'), 'utf8')) : null),
  };
}

// The site's scenario with these keys on top, until the returned function puts it back.
function changeScenario(changes) {
  const scenarioFile = path.join(scratch, 'site', 'scenario.json');
  fs.writeFileSync(scenarioFile, JSON.stringify({ ...SCENARIO, ...changes }));
  return () => fs.writeFileSync(scenarioFile, JSON.stringify(SCENARIO));
}

// The profile of an inactive account that an automatic unfollow opened, then the database taken by
// another program: the program's window on the user's environment, the account in its store and the
// unfollow started from the page, its log lines kept in window.__actionLog. `opened` gets the window
// and the holder of the database as each starts, for the caller to end whatever happens.
async function autoUnfollowMeetsAHeldDatabase({ program, environment, database, handle, opened }) {
  opened.closing = await Window.open({ corvane: program, display: display.display, env: environment });
  await opened.closing.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  sql(
    database,
    `INSERT INTO following_users (username, is_inactive, created_at, updated_at) VALUES ('${handle}', 1, '2024-01-01 00:00:00', '2024-01-01 00:00:00')`,
  );
  opened.hold = await startDatabaseHolder(database);
  await opened.closing.run(
    `window.__actionLog = [];
     const deliver = window.__corvaneEmit;
     window.__corvaneEmit = (name, payload) => {
       if (name === 'action-log') window.__actionLog.push(payload.message);
       deliver(name, payload);
     };
     window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: 'run_auto_unfollow',
       args: JSON.stringify({delayMin: 0, delayMax: 0})});
     done(true);`,
  );
  // Nothing reads or writes the database between the selection and the marking.
  await opened.closing.waitFor(
    'the profile to be opened',
    "return window.__actionLog.some((message) => message.startsWith('Access user profile'))",
    RUN_TIMEOUT_MS,
  );
  await opened.hold.take();
}

const MARKING_RETRY = 'Could not mark @quiet yet, trying again: database is locked';
// Time for another program to take the database after the profile is opened, however busy the machine.
const ANSWER_BEFORE_MARKING_MS = 10000;
const CLOSING_TEXT = 'Corvane is closing. Its window opens again once it has ended.\n';
// Well past the ten seconds after which a close used to kill the worker.
const HOLD_AFTER_CLOSE_MS = 15000;

test(
  'a window closed while its worker marks an unfollow in a held database records it, and a start meanwhile opens its own window',
  { timeout: RUN_TIMEOUT_MS },
  async () => {
    const user = path.join(scratch, 'closing-user');
    const environment = userEnvironment(user, systemCommands);
    const database = path.join(environment.APPDATA, 'Corvane', 'brantel.db');
    const first = wrappedCorvane(path.join(user, 'first'));
    const second = wrappedCorvane(path.join(user, 'second'));
    const restoreScenario = changeScenario({ unfollow_answer_delay_ms: ANSWER_BEFORE_MARKING_MS });
    const opened = {};
    let next;
    let openingDriver;
    try {
      await autoUnfollowMeetsAHeldDatabase({ program: first.wrapper, environment, database, handle: 'quiet', opened });
      const { closing } = opened;
      await closing
        .waitFor(
          'the marking to meet the held database',
          `return window.__actionLog.includes(${JSON.stringify(MARKING_RETRY)})`,
          60000,
        )
        .catch(async (error) => {
          const log = await closing.command('POST', '/execute/sync', { script: 'return window.__actionLog', args: [] });
          throw new Error(`${error.message}; the run's log: ${JSON.stringify(log)}`);
        });
      // Answered only once the program has ended.
      closing.command('DELETE', '/window').catch(() => {});
      const closedAt = Date.now();

      const drivers = childPids(process.pid);
      const opening = Window.open({ corvane: second.wrapper, display: display.display, env: environment });
      opening.catch(() => {});
      // Its driver, to end should the start never open a window.
      openingDriver = await waitUntil('the second driver', () =>
        childPids(process.pid).find((pid) => !drivers.includes(pid) && processName(pid) === 'WebKitWebDriver'),
      );
      await new Promise((resolve) => setTimeout(resolve, closedAt + HOLD_AFTER_CLOSE_MS - Date.now()));
      // The closing program waits for its worker; the new start waits for the closing one, and says so.
      assert.deepEqual(
        { closing: first.status(), starting: second.status(), told: second.stderr() },
        { closing: null, starting: null, told: CLOSING_TEXT },
      );
      await opened.hold.release();
      opened.hold = null;

      await waitUntil('the closing program to exit', () => first.status() !== null, 60000);
      assert.equal(first.status(), 0);
      assert.deepEqual(sql(database, "SELECT unfollowed FROM following_users WHERE username = 'quiet'"), [[1]]);
      assert.deepEqual(sql(database, 'SELECT username, action_type, status, detail FROM action_logs'), [
        ['quiet', 'unfollow', 'success', 'auto_unfollow'],
      ]);
      assert.deepEqual(
        site.records().filter((record) => record.kind === 'unfollow').map((record) => record.handle),
        ['quiet'],
      );

      next = await opening;
      await next.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
      assert.deepEqual(await next.invoke('get_user_count'), { ok: true, value: 1 }, 'the new window answers');
      assert.equal(second.status(), null, 'the new start goes on running');
      assert.equal(second.stderr(), CLOSING_TEXT, 'nothing said that another one runs');
    } finally {
      opened.hold?.kill();
      await next?.close();
      if (!next && openingDriver) process.kill(-openingDriver, 'SIGKILL');
      await opened.closing?.close();
      restoreScenario();
    }
  },
);

// The processes below this one, children first.
function descendantPids(pid) {
  return childPids(pid).flatMap((child) => [child, ...descendantPids(child)]);
}

const LATE_ANSWER_MS = 20000;
// From the click: the marking meets the held database for as long again as X took to answer.
const HOLD_FROM_CLICK_MS = 40000;

test(
  'a window closed at the click of an unfollow that X answers late, while the database is held, records it before corvane ends',
  { timeout: RUN_TIMEOUT_MS },
  async () => {
    const user = path.join(scratch, 'late-answer-user');
    const environment = userEnvironment(user, systemCommands);
    const database = path.join(environment.APPDATA, 'Corvane', 'brantel.db');
    const closingCorvane = wrappedCorvane(path.join(user, 'program'));
    const restoreScenario = changeScenario({
      profiles: { ...SCENARIO.profiles, late: { followers: '5', following: '1' } },
      unfollow_answer_delay_ms: LATE_ANSWER_MS,
    });
    const opened = {};
    let workerPid;
    try {
      await autoUnfollowMeetsAHeldDatabase({ program: closingCorvane.wrapper, environment, database, handle: 'late', opened });
      const { closing } = opened;
      workerPid = descendantPids(closing.driver.pid).find((pid) => processName(pid) === 'brantel');
      assert.ok(workerPid, 'the worker runs below the window');
      await closing.waitFor(
        'the click that sends the unfollow',
        "return window.__actionLog.includes('Click confirmation button')",
        60000,
      );
      // Answered only once the program has ended.
      closing.command('DELETE', '/window').catch(() => {});
      const closedAt = Date.now();

      await new Promise((resolve) => setTimeout(resolve, closedAt + HOLD_FROM_CLICK_MS - Date.now()));
      assert.deepEqual(
        { corvane: closingCorvane.status(), workerGone: processGone(workerPid) },
        { corvane: null, workerGone: false },
        'the closing program waits for its worker',
      );
      await opened.hold.release();
      opened.hold = null;

      await waitUntil('the closing program to exit', () => closingCorvane.status() !== null, 120000);
      assert.equal(closingCorvane.status(), 0);
      assert.equal(processGone(workerPid), true, 'the worker ended with the program');
      assert.deepEqual(
        sql(database, "SELECT unfollowed, unfollowed_at IS NOT NULL FROM following_users WHERE username = 'late'"),
        [[1, 1]],
      );
      assert.deepEqual(sql(database, 'SELECT username, action_type, status, detail FROM action_logs'), [
        ['late', 'unfollow', 'success', 'auto_unfollow'],
      ]);
      assert.equal(
        site.records().filter((record) => record.kind === 'unfollow' && record.handle === 'late').length,
        1,
        'X took the unfollow',
      );
    } finally {
      opened.hold?.kill();
      if (workerPid && !processGone(workerPid)) process.kill(workerPid, 'SIGKILL');
      await opened.closing?.close();
      restoreScenario();
    }
  },
);
