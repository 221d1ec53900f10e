import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from './fake-bridge.js';
import { createTestApp } from './test-app.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

const RESULT = { success: true, count: 3, inserted: 2, message: 'done' };
const RESULT_TEXT = '{"success":true,"count":3,"inserted":2,"message":"done"}';
const STORE_LOADS = ['get_user_count', 'get_unchecked_count', 'get_users_filtered', 'get_user_count_filtered'];

// Each run a page can find under way when it loads: the flag that shows it busy, and how its end
// shows, as on the page that started it (a log line and a notice, or a notice alone).
const RUNS = [
  {
    command: 'run_collector',
    tab: 'collect',
    busy: 'collecting',
    log: 'collectLog',
    ended: { log: `Collection complete: ${RESULT_TEXT}`, toast: { message: 'Collection complete', type: 'success' } },
    failed: { log: 'Collection failed: boom', toast: { message: 'Collection failed: boom', type: 'error' } },
  },
  {
    command: 'run_checker',
    tab: 'check',
    busy: 'checking',
    log: 'checkLog',
    ended: { log: `Check complete: ${RESULT_TEXT}`, toast: { message: 'Check complete', type: 'success' } },
    failed: { log: 'Check failed: boom', toast: { message: 'Check failed: boom', type: 'error' } },
  },
  {
    command: 'run_recheck_inactive',
    tab: 'users',
    busy: 'rechecking',
    ended: { toast: { message: `Recheck complete: ${RESULT_TEXT}`, type: 'success' } },
    failed: { toast: { message: 'Recheck failed: boom', type: 'error' } },
  },
  {
    command: 'run_auto_unfollow',
    tab: 'users',
    busy: 'autoUnfollowing',
    ended: { toast: { message: `Unfollow complete: ${RESULT_TEXT}`, type: 'success' } },
    failed: { toast: { message: 'Unfollow failed: boom', type: 'error' } },
  },
  // The rest of its batch went with the page that started it; the store shows what it did.
  { command: 'unfollow_user', tab: 'check', busy: 'batchUnfollowing', ended: {}, failed: {} },
];

const ENDS = [
  { end: 'ended', payload: { result: RESULT } },
  { end: 'failed', payload: { error: 'boom' } },
];

const CASES = RUNS.flatMap((run) => ENDS.map(({ end, payload }) => ({ ...run, end, payload, shown: run[end] })));

async function startedWith(runUnderWay) {
  backend.replies = { get_running_task: runUnderWay, get_users_filtered: [], get_all_configs: [] };
  const test = createTestApp();
  await test.page.start();
  backend.calls = [];
  return test;
}

// What the end of a run left on the page: the tab's last log line and the notices.
function shownEnd(test, { tab, log }) {
  const shown = {};
  if (log) shown.log = test[tab].state[log].at(-1);
  const toast = test.shared.state.toasts.at(-1);
  if (toast) shown.toast = { message: toast.message, type: toast.type };
  return shown;
}

beforeEach(() => {
  backend.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('a run under way when the page loads', () => {
  it.each(CASES)('$command is busy until its end ($end), which then shows as its own reply would', async (run) => {
    const test = await startedWith({ id: 7, command: run.command });
    expect(test[run.tab].state[run.busy]).toBe(true);

    backend.emit('task-ended', { id: 7, command: run.command, ...run.payload });
    await vi.waitFor(() => expect(backend.names()).toEqual(STORE_LOADS));
    expect(test[run.tab].state[run.busy]).toBe(false);
    expect(shownEnd(test, run)).toEqual(run.shown);
  });

  it('shows a check that a worker stopped, answered success false, as failed', async () => {
    const test = await startedWith({ id: 2, command: 'run_checker' });
    backend.emit('task-ended', { id: 2, command: 'run_checker', result: { ...RESULT, success: false, message: 'Check stopped' } });
    await vi.waitFor(() => expect(test.check.state.checking).toBe(false));
    expect(test.check.state.checkLog).toEqual(['Check failed: Check stopped']);
  });

  it('stays busy through the end of another run, and ends on its own', async () => {
    const test = await startedWith({ id: 7, command: 'run_checker' });
    backend.emit('task-ended', { id: 6, command: 'run_checker', result: RESULT });
    backend.emit('task-ended', { id: 8, command: 'run_collector', result: RESULT });
    await Promise.resolve();
    expect({ checking: test.check.state.checking, collecting: test.collect.state.collecting, calls: backend.calls }).toEqual({
      checking: true,
      collecting: false,
      calls: [],
    });
    backend.emit('task-ended', { id: 7, command: 'run_checker', result: RESULT });
    await vi.waitFor(() => expect(test.check.state.checking).toBe(false));
    backend.emit('task-ended', { id: 7, command: 'run_checker', result: RESULT });
    await vi.waitFor(() => expect(backend.names()).toEqual(STORE_LOADS));
    expect(test.check.state.checkLog).toEqual([`Check complete: ${RESULT_TEXT}`]);
  });

  it('shows the end of a run that ended before the answer naming it came', async () => {
    const test = await startedWith(() => {
      backend.emit('task-ended', { id: 4, command: 'run_collector', result: RESULT });
      return { id: 4, command: 'run_collector' };
    });
    expect(test.collect.state.collecting).toBe(false);
    expect(test.collect.state.collectLog).toEqual([`Collection complete: ${RESULT_TEXT}`]);
  });

  const idle = [
    { name: 'no run under way', reply: null, errors: 0 },
    { name: 'a run of no known command', reply: { id: 1, command: 'run_something' }, errors: 0 },
    {
      name: 'a failed question',
      reply: () => {
        throw 'poisoned lock';
      },
      errors: 1,
    },
  ];
  it.each(idle)('is idle with $name, and the end of a run it did not follow changes nothing', async ({ reply, errors }) => {
    const test = await startedWith(reply);
    backend.emit('task-ended', { id: 1, command: 'run_checker', result: RESULT });
    await Promise.resolve();
    const busy = [test.collect, test.check, test.users].flatMap(({ state }) =>
      ['collecting', 'checking', 'batchUnfollowing', 'rechecking', 'autoUnfollowing'].filter((flag) => state[flag]),
    );
    expect({ busy, calls: backend.calls, log: test.check.state.checkLog, errors: console.error.mock.calls.length }).toEqual({
      busy: [],
      calls: [],
      log: [],
      errors,
    });
  });
});

describe('a run the page started itself', () => {
  it('ends once, on its reply, whatever the task-ended event of it says', async () => {
    const test = await startedWith(null);
    test.shared.state.chromeRunning = true;
    let answer;
    backend.replies.set_config = null;
    backend.replies.run_checker = () => new Promise((resolve) => (answer = resolve));
    const run = test.check.startCheck();
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    backend.emit('task-ended', { id: 9, command: 'run_checker', error: 'the event is not the reply' });
    expect(test.check.state.checking).toBe(true);
    answer(RESULT);
    await run;
    expect(test.check.state.checkLog).toEqual([`Check complete: ${RESULT_TEXT}`]);
  });
});
