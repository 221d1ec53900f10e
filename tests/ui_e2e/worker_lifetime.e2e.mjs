// A real corvane killed outright while its real brantel rests between the batches of a check,
// with a headless Chromium on the debugging port and the fake site: the worker must not sit
// out its rest after the program that reads it is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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
  },
  following_lists: { me: { users: ['first', 'second', 'third'].map((handle) => ({ handle })) } },
};

let display;
let window;
let scratch;
let site;
let chromium;

before(async () => {
  scratch = tempDir('corvane-lifetime-e2e-');
  const systemCommands = stubSystemCommands(scratch);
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
