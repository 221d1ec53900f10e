import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from './fake-bridge.js';
import { memoryStorage } from './fake-bridge.js';
import { createTestApp } from './test-app.js';
import { CHROME_DOWNLOAD_URL } from '../src/state/shared.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

const RESULT = { success: true, count: 3, inserted: 2, message: 'done' };
const RESULT_TEXT = '{"success":true,"count":3,"inserted":2,"message":"done"}';
const DECODING_TEXT = 'invalid args `delayMin` for command `run_checker`: invalid type: null, expected i32';

const fails = (text) => () => {
  throw text;
};

function appWith(replies = {}, options = {}) {
  backend.replies = replies;
  const test = createTestApp(options);
  test.shared.state.chromeRunning = true;
  return test;
}

// An app that listens to the run events, as it does once started.
async function listeningAppWith(replies = {}, options = {}) {
  const test = appWith(replies, options);
  await test.page.start();
  test.shared.state.chromeRunning = true;
  backend.calls = [];
  return test;
}

// The accounts the store holds as unfollowed, as the page asks for them: a worker run records
// the account it unfollowed there.
const unfollowedInStore = new Set();
const storeRows = (args) =>
  args.unfollowed === true
    ? [...unfollowedInStore].filter((username) => !args.username || username.includes(args.username)).map((username) => ({ username, unfollowed: true }))
    : [];
const storeReplies = () => ({
  get_user_count_filtered: (args) => storeRows(args).length,
  get_users_filtered: (args) => storeRows(args),
});

// A single-unfollow run as the desktop program relays it: the worker's record in the store,
// its result line as the unfollow-result event, then the reply, which carries no count of its own.
const unfollowRun =
  (unfollowedOf) =>
  ({ username }) => {
    const unfollowed = unfollowedOf(username);
    if (typeof unfollowed === 'number' && unfollowed > 0) unfollowedInStore.add(username);
    const report = { type: 'result', success: true, count: 1, message: 'Auto unfollow complete' };
    backend.emit('unfollow-result', unfollowed === undefined ? report : { ...report, unfollowed });
    return { success: true, count: 0, inserted: 0, message: 'Auto unfollow complete' };
  };

const toastsOf = (shared) => shared.state.toasts.map(({ message, type }) => ({ message, type }));

beforeEach(() => {
  backend.reset();
  unfollowedInStore.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('collect', () => {
  const usernames = [
    { typed: '', sent: null },
    { typed: '   ', sent: null },
    { typed: ' jack ', sent: 'jack' },
    { typed: '@corvane_me', sent: 'corvane_me' },
    { typed: ' @corvane_me ', sent: 'corvane_me' },
    { typed: '@@corvane_me', sent: '@corvane_me' },
    { typed: ' @ ', sent: null },
    { typed: 'me@home', sent: 'me@home' },
  ];
  it.each(usernames)('sends the box $typed as $sent', async ({ typed, sent }) => {
    const { collect } = appWith({ run_collector: RESULT });
    collect.state.collectUsername = typed;
    await collect.startCollect();
    expect(backend.callsOf('run_collector')).toEqual([{ username: sent }]);
  });

  it('empties the log and counter, shows the result and reloads the counts and the users', async () => {
    const { shared, collect, users } = appWith({
      run_collector: RESULT,
      get_user_count: 77,
      get_unchecked_count: 60,
      get_users_filtered: [{ username: 'new' }],
      get_user_count_filtered: 77,
    });
    collect.state.collectLog = ['old line'];
    collect.state.collectedCount = 9;
    const running = collect.startCollect();
    expect(collect.state).toMatchObject({ collecting: true, collectedCount: 0, collectLog: [] });
    await running;
    expect(collect.state.collectLog).toEqual([`Collection complete: ${RESULT_TEXT}`]);
    expect(toastsOf(shared)).toEqual([{ message: 'Collection complete', type: 'success' }]);
    expect(collect.state.collecting).toBe(false);
    expect(backend.names()).toEqual([
      'run_collector',
      'get_user_count',
      'get_unchecked_count',
      'get_users_filtered',
      'get_user_count_filtered',
    ]);
    expect(shared.state).toMatchObject({ userCount: 77, uncheckedCount: 60 });
    expect(users.state).toMatchObject({ filteredCount: 77, userRows: [{ username: 'new' }] });
  });

  it('shows a failed run in the log and a notice, and still clears the flag', async () => {
    const { shared, collect } = appWith({ run_collector: fails('brantel not found') });
    await collect.startCollect();
    expect(collect.state.collectLog).toEqual(['Collection failed: brantel not found']);
    expect(toastsOf(shared)).toEqual([{ message: 'Collection failed: brantel not found', type: 'error' }]);
    expect(collect.state.collecting).toBe(false);
  });

  it('stops: the run is asked to end, Start stays disabled until its reply has arrived', async () => {
    let finish;
    const { shared, collect } = appWith({
      run_collector: () => new Promise((resolve) => (finish = resolve)),
      stop_collector: null,
    });
    const running = collect.startCollect();
    await collect.stopCollect();
    expect(collect.state.collecting).toBe(true);
    expect(collect.state.collectLog).toEqual(['Collection stopped']);
    finish(RESULT);
    await running;
    expect(collect.state.collecting).toBe(false);
    expect(collect.state.collectLog).toEqual(['Collection stopped', `Collection complete: ${RESULT_TEXT}`]);
    expect(toastsOf(shared)).toEqual([
      { message: 'Collection stopped', type: 'info' },
      { message: 'Collection complete', type: 'success' },
    ]);
  });

  it('keeps collecting when the stop fails', async () => {
    const { shared, collect } = appWith({ stop_collector: fails('cannot write stop file') });
    collect.state.collecting = true;
    await collect.stopCollect();
    expect(collect.state.collecting).toBe(true);
    expect(collect.state.collectLog).toEqual(['Stop failed: cannot write stop file']);
    expect(toastsOf(shared)).toEqual([{ message: 'Stop failed: cannot write stop file', type: 'error' }]);
  });
});

describe('users', () => {
  const filters = [
    {
      name: 'trimmed name and both conditions',
      filter: { username: '  ali  ', isInactive: true, unfollowed: false },
      sent: { username: 'ali', isInactive: true, unfollowed: false },
    },
    {
      name: 'spaces only count as no name',
      filter: { username: '   ', isInactive: null, unfollowed: true },
      sent: { username: null, isInactive: null, unfollowed: true },
    },
    {
      name: 'a cleared select is no condition',
      filter: { username: '', isInactive: undefined, unfollowed: null },
      sent: { username: null, isInactive: null, unfollowed: null },
    },
  ];
  it.each(filters)('$name', async ({ filter, sent }) => {
    const { users } = appWith({ get_users_filtered: [], get_user_count_filtered: 0 });
    Object.assign(users.state.userFilter, filter);
    users.state.usersPage = 3;
    await users.loadUsers();
    const condition = { ...sent, minFollowers: null, maxFollowers: null };
    expect(backend.calls).toEqual([
      ['get_users_filtered', { ...condition, page: 3, pageSize: 50 }],
      ['get_user_count_filtered', condition],
    ]);
  });

  it('loads the page that the pager asks for', async () => {
    const { users } = appWith({ get_users_filtered: [{ username: 'p2' }], get_user_count_filtered: 120 });
    await users.changeUsersPage(2);
    expect(users.state.usersPage).toBe(2);
    expect(backend.callsOf('get_users_filtered')[0].page).toBe(2);
    expect(users.state.userRows).toEqual([{ username: 'p2' }]);
    expect(users.state.filteredCount).toBe(120);
  });

  const toggles = [
    {
      action: 'toggleInactive',
      row: { username: 'a', is_inactive: false },
      call: ['set_user_inactive', { username: 'a', isInactive: true }],
      field: 'is_inactive',
      notice: 'Marked as inactive',
    },
    {
      action: 'toggleInactive',
      row: { username: 'a', is_inactive: true },
      call: ['set_user_inactive', { username: 'a', isInactive: false }],
      field: 'is_inactive',
      notice: 'Marked as active',
    },
    {
      action: 'toggleUnfollowed',
      row: { username: 'b', unfollowed: false },
      call: ['set_user_unfollowed', { username: 'b', unfollowed: true }],
      field: 'unfollowed',
      notice: 'Marked as unfollowed',
    },
    {
      action: 'toggleUnfollowed',
      row: { username: 'b', unfollowed: true },
      call: ['set_user_unfollowed', { username: 'b', unfollowed: false }],
      field: 'unfollowed',
      notice: 'Marked as following',
    },
  ];
  it.each(toggles)('$action of $row', async ({ action, row, call, field, notice }) => {
    const { shared, users } = appWith({ set_user_inactive: null, set_user_unfollowed: null });
    users.state.userRows = [{ ...row }];
    users.state.filteredCount = 1;
    await users[action](users.state.userRows[0]);
    expect(backend.calls).toEqual([call]);
    expect(users.state.userRows[0][field]).toBe(call[1][field === 'is_inactive' ? 'isInactive' : 'unfollowed']);
    expect(toastsOf(shared)).toEqual([{ message: notice, type: 'info' }]);
    expect(users.state.filteredCount).toBe(1);
  });

  it('leaves the row as it was when a toggle fails', async () => {
    const { shared, users } = appWith({ set_user_inactive: fails('database is locked') });
    users.state.userRows = [{ username: 'a', is_inactive: false }];
    await users.toggleInactive(users.state.userRows[0]);
    expect(users.state.userRows[0].is_inactive).toBe(false);
    expect(toastsOf(shared)).toEqual([{ message: 'Operation failed: database is locked', type: 'error' }]);
  });
});

describe('recheck and automatic unfollow', () => {
  const runs = [
    {
      action: 'recheckInactive',
      command: 'run_recheck_inactive',
      args: { months: 3, delayMin: 7, delayMax: 9 },
      busy: 'rechecking',
      question: 'Are you sure you want to recheck all inactive users?',
      starting: 'Starting recheck...',
      complete: 'Recheck complete',
      failed: 'Recheck failed',
      reloads: ['get_user_count', 'get_unchecked_count', 'get_users_filtered', 'get_user_count_filtered'],
    },
    {
      action: 'autoUnfollow',
      command: 'run_auto_unfollow',
      args: { delayMin: 7, delayMax: 9 },
      busy: 'autoUnfollowing',
      question: 'Are you sure you want to auto unfollow all inactive users? This cannot be undone!',
      starting: 'Starting auto unfollow...',
      complete: 'Unfollow complete',
      failed: 'Unfollow failed',
      reloads: ['get_user_count', 'get_unchecked_count', 'get_users_filtered', 'get_user_count_filtered'],
    },
  ];

  it.each(runs)('$action asks first and starts nothing on cancel', async ({ action, question }) => {
    const test = appWith({}, { confirmAnswer: false });
    await test.users[action]();
    expect(test.questions.map((asked) => asked.message)).toEqual([question]);
    expect(backend.calls).toEqual([]);
    expect(test.shared.state.toasts).toEqual([]);
  });

  it.each(runs)('$action runs with the unsaved check settings and reloads', async (run) => {
    let finish;
    const { shared, users, check } = appWith({
      [run.command]: () => new Promise((resolve) => (finish = resolve)),
      get_users_filtered: [],
      get_user_count_filtered: 0,
    });
    Object.assign(check.state.checkSettings, { months: 3, delayMin: 7, delayMax: 9, batchSize: 20, restMinutes: 5 });
    const running = users[run.action]();
    await vi.waitFor(() => expect(finish).toBeTypeOf('function'));
    expect(users.state[run.busy]).toBe(true);
    finish(RESULT);
    await running;
    expect(users.state[run.busy]).toBe(false);
    expect(backend.calls[0]).toEqual([run.command, run.args]);
    expect(backend.names().slice(1)).toEqual(run.reloads);
    expect(backend.names()).not.toContain('set_config');
    expect(toastsOf(shared)).toEqual([
      { message: run.starting, type: 'info' },
      { message: `${run.complete}: ${RESULT_TEXT}`, type: 'success' },
    ]);
  });

  it.each(runs)('$action shows a failure and clears its flag', async (run) => {
    const { shared, users } = appWith({ [run.command]: fails('worker exited with 1') });
    await users[run.action]();
    expect(users.state[run.busy]).toBe(false);
    expect(toastsOf(shared)[1]).toEqual({ message: `${run.failed}: worker exited with 1`, type: 'error' });
  });
});

describe('check', () => {
  it('saves the five settings one after another, resets the run state and runs with the five values', async () => {
    const { shared, check } = appWith({
      set_config: null,
      run_checker: RESULT,
      get_user_count: 10,
      get_unchecked_count: 4,
      get_users_filtered: [],
      get_user_count_filtered: 0,
    });
    Object.assign(check.state, {
      checkPaused: true,
      checkLog: ['old'],
      checkProgress: { current: 5, total: 9 },
      inactiveCandidates: [{ username: 'x', selected: true }],
    });
    await check.startCheck();
    expect(backend.calls).toEqual([
      ['set_config', { key: 'check_months', value: '6' }],
      ['set_config', { key: 'check_delay_min', value: '5' }],
      ['set_config', { key: 'check_delay_max', value: '10' }],
      ['set_config', { key: 'check_batch_size', value: '50' }],
      ['set_config', { key: 'check_rest_minutes', value: '15' }],
      ['run_checker', { months: 6, delayMin: 5, delayMax: 10, batchSize: 50, restMinutes: 15 }],
      ['get_user_count', {}],
      ['get_unchecked_count', {}],
      expect.arrayContaining(['get_users_filtered']),
      expect.arrayContaining(['get_user_count_filtered']),
    ]);
    expect(check.state).toMatchObject({
      checking: false,
      checkPaused: false,
      checkProgress: { current: 0, total: 0 },
      inactiveFound: 0,
      inactiveCandidates: [],
      checkLog: [`Check complete: ${RESULT_TEXT}`],
    });
    expect(shared.state).toMatchObject({ userCount: 10, uncheckedCount: 4 });
    expect(toastsOf(shared)).toEqual([{ message: 'Check complete', type: 'success' }]);
  });

  it('stops saving at an empty spinner and still starts the check, which the back end rejects', async () => {
    const { shared, check } = appWith({ set_config: null, run_checker: fails(DECODING_TEXT) });
    check.state.checkSettings.delayMin = null;
    await check.startCheck();
    expect(backend.callsOf('set_config')).toEqual([{ key: 'check_months', value: '6' }]);
    expect(backend.callsOf('run_checker')).toEqual([
      { months: 6, delayMin: null, delayMax: 10, batchSize: 50, restMinutes: 15 },
    ]);
    expect(check.state.checkLog).toEqual([`Check failed: ${DECODING_TEXT}`]);
    expect(toastsOf(shared)).toEqual([{ message: `Check failed: ${DECODING_TEXT}`, type: 'error' }]);
    expect(console.error).toHaveBeenCalledTimes(1);
  });

  const outOfBounds = [
    {
      name: 'absurd values',
      held: { months: 20, delayMin: 0, delayMax: 600, batchSize: 0, restMinutes: 100000 },
      sent: { months: 12, delayMin: 1, delayMax: 60, batchSize: 1, restMinutes: 60 },
    },
    {
      name: 'negative values',
      held: { months: -5, delayMin: -1, delayMax: -1, batchSize: -20, restMinutes: -3 },
      sent: { months: 1, delayMin: 1, delayMax: 1, batchSize: 1, restMinutes: 1 },
    },
    {
      name: 'fractions and number texts',
      held: { months: 2.4, delayMin: 2.5, delayMax: '7', batchSize: 2.5, restMinutes: ' 30 ' },
      sent: { months: 2, delayMin: 3, delayMax: 7, batchSize: 3, restMinutes: 30 },
    },
  ];
  it.each(outOfBounds)('stores and sends $name within the declared bounds', async ({ held, sent }) => {
    const { check } = appWith({ set_config: null, run_checker: RESULT });
    Object.assign(check.state.checkSettings, held);
    await check.startCheck();
    const order = ['months', 'delayMin', 'delayMax', 'batchSize', 'restMinutes'];
    expect(backend.callsOf('set_config').map(({ value }) => value)).toEqual(order.map((field) => String(sent[field])));
    expect(backend.callsOf('run_checker')).toEqual([sent]);
    expect(check.state.checkSettings).toEqual(sent);
  });

  it('bounds the delays and months that a recheck and an automatic unfollow send', async () => {
    const { users, check } = appWith({ run_recheck_inactive: RESULT, run_auto_unfollow: RESULT });
    Object.assign(check.state.checkSettings, { months: 99, delayMin: 0, delayMax: 100000 });
    await users.recheckInactive();
    await users.autoUnfollow();
    expect(backend.callsOf('run_recheck_inactive')).toEqual([{ months: 12, delayMin: 1, delayMax: 60 }]);
    expect(backend.callsOf('run_auto_unfollow')).toEqual([{ delayMin: 1, delayMax: 60 }]);
  });

  it('passes an empty text field on as no value, which the back end rejects', async () => {
    const { check } = appWith({ set_config: null, run_checker: fails(DECODING_TEXT) });
    check.state.checkSettings.restMinutes = '';
    await check.startCheck();
    expect(backend.callsOf('set_config').map(({ key }) => key)).toEqual([
      'check_months',
      'check_delay_min',
      'check_delay_max',
      'check_batch_size',
    ]);
    expect(backend.callsOf('run_checker')[0]).toMatchObject({ restMinutes: null });
  });

  it('stops saving at the first failed write', async () => {
    const { check } = appWith({ set_config: fails('database is locked'), run_checker: RESULT });
    await check.startCheck();
    expect(backend.names()).toEqual(['set_config', 'run_checker', 'get_user_count', 'get_unchecked_count', 'get_users_filtered', 'get_user_count_filtered']);
  });

  const pauses = [
    { paused: false, command: 'pause_checker', pausedAfter: true, line: 'Check paused' },
    { paused: true, command: 'resume_checker', pausedAfter: false, line: 'Resuming check...' },
  ];
  it.each(pauses)('toggles pause from paused=$paused', async ({ paused, command, pausedAfter, line }) => {
    const { check } = appWith({ [command]: null });
    check.state.checkPaused = paused;
    await check.togglePause();
    expect(backend.calls).toEqual([[command, {}]]);
    expect(check.state.checkPaused).toBe(pausedAfter);
    expect(check.state.checkLog).toEqual([line]);
  });

  it.each(pauses)('a failed toggle from paused=$paused changes nothing and tells only the console', async ({ paused, command }) => {
    const { shared, check } = appWith({ [command]: fails('no control file') });
    check.state.checkPaused = paused;
    await check.togglePause();
    expect(check.state.checkPaused).toBe(paused);
    expect(check.state.checkLog).toEqual([]);
    expect(shared.state.toasts).toEqual([]);
    expect(console.error).toHaveBeenCalledTimes(1);
  });

  it('stops without freeing Start, and a failed stop is only a log line', async () => {
    const { shared, check } = appWith({ stop_checker: null });
    check.state.checking = true;
    await check.stopCheck();
    expect(check.state.checking).toBe(true);
    expect(check.state.checkLog).toEqual(['Check stopped']);
    expect(toastsOf(shared)).toEqual([{ message: 'Check stopped', type: 'info' }]);

    backend.replies.stop_checker = fails('disk full');
    check.state.checking = true;
    await check.stopCheck();
    expect(check.state.checking).toBe(true);
    expect(check.state.checkLog).toEqual(['Check stopped', 'Stop failed: disk full']);
    expect(shared.state.toasts).toHaveLength(1);
  });
});

describe('inactive list', () => {
  const candidate = (username, selected) => ({
    username,
    followers_count: 0,
    last_post_at: '',
    last_reply_at: '',
    selected,
    unfollowed: false,
  });

  const selections = [
    { before: [true, true], after: [false, false] },
    { before: [true, false], after: [true, true] },
    { before: [false, false], after: [true, true] },
  ];
  it.each(selections)('select all turns $before into $after', ({ before, after }) => {
    const { check } = appWith();
    check.state.inactiveCandidates = before.map((selected, index) => candidate(`u${index}`, selected));
    check.toggleSelectAll();
    expect(check.state.inactiveCandidates.map((c) => c.selected)).toEqual(after);
  });

  it('sends nothing and warns when no candidate is selected', async () => {
    const { shared, check } = appWith();
    check.state.inactiveCandidates = [candidate('a', false)];
    await check.batchUnfollow();
    expect(backend.calls).toEqual([]);
    expect(toastsOf(shared)).toEqual([{ message: 'Please select users to unfollow', type: 'error' }]);
    expect(check.state.checkLog).toEqual([]);
  });

  it('unfollows the selected in order, pausing 2000 ms after each success and going on after a failure', async () => {
    vi.useFakeTimers();
    const { shared, check } = await listeningAppWith({
      ...storeReplies(),
      unfollow_user: (args) => {
        if (args.username === 'b') throw 'button not found';
        return unfollowRun(() => 1)(args);
      },
    });
    check.state.inactiveCandidates = [candidate('a', true), candidate('skip', false), candidate('b', true), candidate('c', true)];
    const running = check.batchUnfollow();
    await vi.advanceTimersByTimeAsync(0);
    expect(check.state.batchUnfollowing).toBe(true);
    expect(backend.callsOf('unfollow_user')).toEqual([{ username: 'a' }]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(backend.callsOf('unfollow_user')).toEqual([{ username: 'a' }]);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.callsOf('unfollow_user')).toEqual([{ username: 'a' }, { username: 'b' }, { username: 'c' }]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(check.state.batchUnfollowing).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await running;
    // The store's word on the last account, the counts, the users page, then which of the
    // accounts still listed the store holds as unfollowed.
    expect(backend.names().slice(backend.names().lastIndexOf('unfollow_user') + 1)).toEqual([
      'get_user_count_filtered',
      'get_users_filtered',
      'get_user_count',
      'get_unchecked_count',
      'get_users_filtered',
      'get_user_count_filtered',
      'get_user_count_filtered',
      'get_users_filtered',
    ]);
    expect(check.state.checkLog).toEqual([
      'Batch Unfollow 3 users...',
      'Unfollowed: @a',
      'Unfollow failed: @b - button not found',
      'Unfollowed: @c',
      'Unfollow complete',
    ]);
    expect(check.state.inactiveCandidates.map((c) => [c.username, c.selected])).toEqual([
      ['skip', false],
      ['b', true],
    ]);
    expect(check.state.batchUnfollowing).toBe(false);
    expect(toastsOf(shared)).toEqual([{ message: 'Unfollow complete', type: 'success' }]);
  });

  const reports = [
    { name: 'a run that unfollowed nobody', unfollowed: 0, line: 'Unfollow failed: @gone - Auto unfollow complete' },
    { name: 'a report without its count', unfollowed: undefined, line: 'Unfollow failed: @gone - Auto unfollow complete' },
    { name: 'a count that is no number', unfollowed: 'one', line: 'Unfollow failed: @gone - Auto unfollow complete' },
  ];
  it.each(reports)('shows $name as not unfollowed and keeps the candidate', async ({ unfollowed, line }) => {
    vi.useFakeTimers();
    const { check } = await listeningAppWith({
      ...storeReplies(),
      unfollow_user: unfollowRun((username) => (username === 'gone' ? unfollowed : 1)),
    });
    check.state.inactiveCandidates = [candidate('a', true), candidate('gone', true), candidate('c', true)];
    const running = check.batchUnfollow();
    await vi.advanceTimersByTimeAsync(4000);
    await running;
    expect(check.state.checkLog).toEqual(['Batch Unfollow 3 users...', 'Unfollowed: @a', line, 'Unfollowed: @c', 'Unfollow complete']);
    expect(check.state.inactiveCandidates.map((c) => [c.username, c.selected, c.unfollowed])).toEqual([['gone', true, false]]);
  });

  it('shows a run that ended without a report as not unfollowed, with its reply message', async () => {
    const { check } = await listeningAppWith({
      unfollow_user: { success: true, count: 0, inserted: 0, message: 'Unfollow complete' },
    });
    check.state.inactiveCandidates = [candidate('gone', true)];
    await check.batchUnfollow();
    expect(check.state.checkLog[1]).toBe('Unfollow failed: @gone - Unfollow complete');
    expect(check.state.inactiveCandidates.map((c) => c.username)).toEqual(['gone']);
  });

  it('does not take the report of an earlier run for the next one', async () => {
    vi.useFakeTimers();
    const { check } = await listeningAppWith({
      ...storeReplies(),
      unfollow_user: ({ username }) =>
        username === 'a' ? unfollowRun(() => 1)({ username }) : { success: true, count: 0, inserted: 0, message: 'Unfollow complete' },
    });
    check.state.inactiveCandidates = [candidate('a', true), candidate('gone', true)];
    const running = check.batchUnfollow();
    await vi.advanceTimersByTimeAsync(2000);
    await running;
    expect(check.state.checkLog.slice(1, 3)).toEqual(['Unfollowed: @a', 'Unfollow failed: @gone - Unfollow complete']);
  });

  it('counts a run that answers success false as failed: no pause, the candidate stays', async () => {
    vi.useFakeTimers();
    const { check } = appWith({
      unfollow_user: () => ({ success: false, count: 0, inserted: 0, message: 'No browser context found' }),
    });
    check.state.inactiveCandidates = [candidate('a', true), candidate('b', true)];
    const running = check.batchUnfollow();
    await vi.advanceTimersByTimeAsync(0);
    await running;
    expect(backend.callsOf('unfollow_user')).toEqual([{ username: 'a' }, { username: 'b' }]);
    expect(check.state.checkLog).toEqual([
      'Batch Unfollow 2 users...',
      'Unfollow failed: @a - No browser context found',
      'Unfollow failed: @b - No browser context found',
      'Unfollow complete',
    ]);
    expect(check.state.inactiveCandidates.map((c) => c.username)).toEqual(['a', 'b']);
    expect(check.state.batchUnfollowing).toBe(false);
  });
});

describe('one run at a time', () => {
  // Each action with its tab, the reply its run waits on, and the flag that marks it busy.
  const runs = [
    { tab: 'collect', action: 'startCollect', command: 'run_collector', busy: 'collecting' },
    { tab: 'check', action: 'startCheck', command: 'run_checker', busy: 'checking', replies: { set_config: null } },
    { tab: 'users', action: 'recheckInactive', command: 'run_recheck_inactive', busy: 'rechecking' },
    { tab: 'users', action: 'autoUnfollow', command: 'run_auto_unfollow', busy: 'autoUnfollowing' },
    { tab: 'check', action: 'batchUnfollow', command: 'unfollow_user', busy: 'batchUnfollowing' },
  ];

  it.each(runs)('$action is busy at the click and a second click starts nothing', async ({ tab, action, command, busy, replies }) => {
    let finish;
    const test = appWith({
      ...replies,
      [command]: () => new Promise((resolve) => (finish = resolve)),
    });
    const { check, questions } = test;
    const { state } = test[tab];
    check.state.inactiveCandidates = [{ username: 'a', followers_count: 0, last_post_at: '', last_reply_at: '', selected: true, unfollowed: false }];
    const first = test[tab][action]();
    expect(state[busy]).toBe(true);
    const second = test[tab][action]();
    await vi.waitFor(() => expect(finish).toBeTypeOf('function'));
    await second;
    expect(backend.callsOf(command)).toHaveLength(1);
    expect(questions.length).toBeLessThanOrEqual(1);
    expect(state[busy]).toBe(true);
    finish(RESULT);
    await vi.waitFor(() => expect(state[busy]).toBe(false), { timeout: 3000 });
    await first;
    expect(backend.callsOf(command)).toHaveLength(1);
  });

  const cancels = [
    { action: 'recheckInactive', busy: 'rechecking' },
    { action: 'autoUnfollow', busy: 'autoUnfollowing' },
  ];
  it.each(cancels)('$action frees its button when the question is cancelled', async ({ action, busy }) => {
    const { shared, users } = appWith({}, { confirmAnswer: false });
    const asking = users[action]();
    expect(users.state[busy]).toBe(true);
    await asking;
    expect(users.state[busy]).toBe(false);
    expect(shared.state.toasts).toEqual([]);
  });
});

describe('runs that answer success false', () => {
  // The worker ends such runs with status 0 (no browser, stopped, an error inside), so
  // the command resolves; the page must not call them complete.
  const NO_BROWSER = { success: false, count: 0, inserted: 0, message: 'No browser context found' };
  const cases = [
    {
      tab: 'collect',
      action: 'startCollect',
      replies: { run_collector: NO_BROWSER },
      log: 'collectLog',
      text: 'Collection failed: No browser context found',
    },
    {
      tab: 'check',
      action: 'startCheck',
      replies: { set_config: null, run_checker: { success: false, count: 3, inserted: 3, message: 'Check stopped' } },
      log: 'checkLog',
      text: 'Check failed: Check stopped',
    },
    {
      tab: 'check',
      action: 'startCheck',
      replies: { set_config: null, run_checker: { success: false, count: 0, inserted: 0 } },
      log: 'checkLog',
      text: 'Check failed: {"success":false,"count":0,"inserted":0}',
    },
    {
      tab: 'users',
      action: 'recheckInactive',
      replies: { run_recheck_inactive: NO_BROWSER },
      text: 'Recheck failed: No browser context found',
    },
    {
      tab: 'users',
      action: 'autoUnfollow',
      replies: { run_auto_unfollow: NO_BROWSER },
      text: 'Unfollow failed: No browser context found',
    },
  ];

  it.each(cases)('$action shows $text as a failure', async ({ tab, action, replies, log, text }) => {
    const test = appWith(replies);
    const { shared } = test;
    await test[tab][action]();
    if (log) expect(test[tab].state[log].at(-1)).toBe(text);
    expect(toastsOf(shared).filter((toast) => toast.type !== 'info')).toEqual([{ message: text, type: 'error' }]);
  });
});

describe('a run refused because another task is under way', () => {
  const IN_PROCESS = 'Another task is running. Wait for it to end, or stop it, first.';
  const BROWSER_BUSY =
    'Another task is using the browser at http://127.0.0.1:9222: wait for it to end, or stop it, first';
  // How each refusal reaches the page: the desktop program's own as the command's error; the
  // worker's as its failure lines relayed (a log line, for an unfollow also its result line),
  // then a reply whose success is false.
  const refusals = [
    { name: 'by the desktop program', message: IN_PROCESS, worker: false },
    { name: 'by the worker', message: BROWSER_BUSY, worker: true },
  ];
  // What the worker's failure lines become on the page, ahead of the page's own lines.
  const workerLines = (worker, line, result) => (worker ? [line, ...(result ? [result] : [])] : []);
  const runs = [
    {
      tab: 'collect',
      action: 'startCollect',
      command: 'run_collector',
      busy: 'collecting',
      logEvent: 'collector-log',
      workerLine: 'Collection failed: ',
      logs: (m, worker) => ({ collectLog: [...workerLines(worker, `Collection failed: ${m}`), `Collection failed: ${m}`] }),
      notice: 'Collection failed: ',
    },
    {
      tab: 'check',
      action: 'startCheck',
      command: 'run_checker',
      busy: 'checking',
      logEvent: 'checker-log',
      workerLine: 'Check failed: ',
      logs: (m, worker) => ({ checkLog: [...workerLines(worker, `Check failed: ${m}`), `Check failed: ${m}`] }),
      notice: 'Check failed: ',
      // A check start empties the list before its command is sent.
      listAfter: [],
    },
    {
      tab: 'users',
      action: 'recheckInactive',
      command: 'run_recheck_inactive',
      busy: 'rechecking',
      logEvent: 'action-log',
      workerLine: 'Recheck failed: ',
      logs: (m, worker) => ({ actionLog: workerLines(worker, `Recheck failed: ${m}`) }),
      notice: 'Recheck failed: ',
    },
    {
      tab: 'users',
      action: 'autoUnfollow',
      command: 'run_auto_unfollow',
      busy: 'autoUnfollowing',
      logEvent: 'action-log',
      workerLine: 'Auto unfollow failed: ',
      result: true,
      logs: (m, worker) => ({ actionLog: workerLines(worker, `Auto unfollow failed: ${m}`, `[RESULT] ${m}`) }),
      notice: 'Unfollow failed: ',
    },
    {
      tab: 'check',
      action: 'batchUnfollow',
      command: 'unfollow_user',
      busy: 'batchUnfollowing',
      logEvent: 'action-log',
      workerLine: 'Auto unfollow failed: ',
      result: true,
      logs: (m, worker) => ({
        actionLog: workerLines(worker, `Auto unfollow failed: ${m}`, `[RESULT] ${m}`),
        checkLog: ['Batch Unfollow 1 users...', `Unfollow failed: @a - ${m}`, 'Unfollow complete'],
      }),
    },
  ];
  const cases = runs.flatMap((run) => refusals.map((refusal) => ({ ...run, refusal })));

  const listed = () => [
    { username: 'a', followers_count: 1, last_post_at: '', last_reply_at: '', selected: true, unfollowed: false },
    { username: 'b', followers_count: 2, last_post_at: '', last_reply_at: '', selected: false, unfollowed: false },
  ];

  function refusingCommand({ logEvent, workerLine, result }, { message, worker }) {
    return () => {
      if (!worker) throw message;
      backend.emit(logEvent, { type: 'log', message: `${workerLine}${message}`, level: 'error' });
      if (result) backend.emit('unfollow-result', { type: 'result', success: false, count: 0, unfollowed: 0, message });
      return { success: false, count: 0, inserted: 0, message };
    };
  }

  const panes = { collectLog: 'collect', checkLog: 'check', actionLog: 'users' };

  it.each(cases)('$action refused $refusal.name', async (run) => {
    const { message, worker } = run.refusal;
    const test = await listeningAppWith({
      set_config: null,
      get_users_filtered: [],
      get_user_count_filtered: 0,
      [run.command]: refusingCommand(run, run.refusal),
    });
    const { shared, check } = test;
    check.state.inactiveCandidates = listed();
    const settingsBefore = { ...check.state.checkSettings };

    await test[run.tab][run.action]();

    expect(test[run.tab].state[run.busy]).toBe(false);
    expect(backend.callsOf(run.command)).toHaveLength(1);
    for (const [pane, lines] of Object.entries(run.logs(message, worker))) {
      expect(test[panes[pane]].state[pane]).toEqual(lines);
    }
    const errors = toastsOf(shared).filter((toast) => toast.type === 'error');
    expect(errors).toEqual(run.notice ? [{ message: `${run.notice}${message}`, type: 'error' }] : []);
    expect(check.state.inactiveCandidates).toEqual(run.listAfter ?? listed());
    expect(check.state.checkSettings).toEqual(settingsBefore);
  });
});

describe('settings', () => {
  it('writes the four settings in order, then switches the back end language', async () => {
    const { shared, settings } = appWith({ set_config: null, set_language: null });
    Object.assign(settings.state.globalSettings, { inactive_post_months: 3, unfollow_mode: 'auto', language: 'zh-CN' });
    await settings.saveSettings();
    expect(backend.calls).toEqual([
      ['set_config', { key: 'inactive_post_months', value: '3' }],
      ['set_config', { key: 'inactive_reply_months', value: '6' }],
      ['set_config', { key: 'unfollow_mode', value: 'auto' }],
      ['set_config', { key: 'language', value: 'zh-CN' }],
      ['set_language', { langCode: 'zh-CN' }],
    ]);
    expect(toastsOf(shared)).toEqual([{ message: 'Settings saved', type: 'success' }]);
  });

  it('does not switch the back end language when the field is empty', async () => {
    const { shared, settings } = appWith({ set_config: null });
    settings.state.globalSettings.language = '';
    await settings.saveSettings();
    expect(backend.names()).not.toContain('set_language');
    expect(toastsOf(shared)).toEqual([{ message: 'Settings saved', type: 'success' }]);
  });

  const failures = [
    {
      name: 'a failed write',
      setup: (settings) => (settings.state.globalSettings.unfollow_mode = 'auto'),
      replies: { set_config: ({ key }) => (key === 'unfollow_mode' ? fails('readonly database')() : null) },
      written: ['inactive_post_months', 'inactive_reply_months', 'unfollow_mode'],
      notice: 'Save failed: readonly database',
    },
    {
      name: 'an empty spinner',
      setup: (settings) => (settings.state.globalSettings.inactive_reply_months = null),
      replies: { set_config: null },
      written: ['inactive_post_months'],
      notice: 'Save failed: inactive_reply_months has no value',
    },
    {
      name: 'a refused language',
      setup: () => {},
      replies: { set_config: null, set_language: fails('unknown language') },
      written: ['inactive_post_months', 'inactive_reply_months', 'unfollow_mode', 'language'],
      notice: 'Save failed: unknown language',
    },
  ];
  it.each(failures)('stops at $name with a notice', async ({ setup, replies, written, notice }) => {
    const { shared, settings } = appWith(replies);
    setup(settings);
    await settings.saveSettings();
    expect(backend.callsOf('set_config').map(({ key }) => key)).toEqual(written);
    expect(toastsOf(shared)).toEqual([{ message: notice, type: 'error' }]);
  });

  const choices = [
    { code: 'zh-CN', stored: 'zh-CN', tab: '采集' },
    { code: 'en-US', stored: 'en-US', tab: 'Collect' },
    { code: 'fr-FR', stored: undefined, tab: 'Collect' },
  ];
  it.each(choices)('choosing $code switches at once and remembers $stored', ({ code, stored, tab }) => {
    const storage = memoryStorage();
    const test = appWith({}, { language: 'en-US', storage });
    test.settings.changeLanguage(code);
    expect(test.catalogue.global.locale.value).toBe(code);
    expect(storage.values.get('app_language')).toBe(stored);
    expect(test.page.tabs.value[0].name).toBe(tab);
    expect(backend.calls).toEqual([]);
  });
});

describe('dialogs', () => {
  const candidate = { username: 'sleepy', followers_count: 5, last_post_at: '', last_reply_at: '' };

  const answers = [
    {
      action: 'confirmCandidate',
      replies: { confirm_unfollow: null },
      call: ['confirm_unfollow', { username: 'sleepy' }],
      lines: ['Confirmed unfollow: @sleepy'],
    },
    {
      action: 'confirmCandidate',
      replies: { confirm_unfollow: fails('cannot write confirm file') },
      call: ['confirm_unfollow', { username: 'sleepy' }],
      lines: ['Confirm failed: cannot write confirm file'],
    },
    {
      action: 'skipCandidate',
      replies: { skip_unfollow: null },
      call: ['skip_unfollow', {}],
      lines: ['Skipped unfollow: @sleepy'],
    },
    {
      action: 'skipCandidate',
      replies: { skip_unfollow: fails('cannot write confirm file') },
      call: ['skip_unfollow', {}],
      lines: [],
    },
  ];
  it.each(answers)('$action with $replies', async ({ action, replies, call, lines }) => {
    const { shared, check } = appWith(replies);
    check.state.unfollowCandidate = { ...candidate };
    check.state.showUnfollowDialog = true;
    await check[action]();
    expect(backend.calls).toEqual([call]);
    expect(check.state.checkLog).toEqual(lines);
    expect(check.state.showUnfollowDialog).toBe(false);
    expect(shared.state.toasts).toEqual([]);
  });

  it('opens the download page and hides the dialog, which stays when opening fails', async () => {
    const { shared } = appWith();
    shared.state.showChromeDialog = true;
    backend.openFailure = 'refused';
    await shared.openChromeDownload();
    expect(shared.state.showChromeDialog).toBe(true);
    backend.openFailure = null;
    await shared.openChromeDownload();
    expect(backend.opened).toEqual([CHROME_DOWNLOAD_URL]);
    expect(shared.state.showChromeDialog).toBe(false);
  });
});
