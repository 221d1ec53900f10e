import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from './fake-bridge.js';
import { createTestApp } from './test-app.js';
import { checkPercent } from '../src/state/use-check.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

const STARTUP_REPLIES = {
  is_chrome_installed: true,
  is_chrome_running: true,
  get_user_count: 120,
  get_unchecked_count: 40,
  get_users_filtered: [{ username: 'quiet', is_inactive: false, unfollowed: false }],
  get_user_count_filtered: 1,
  get_all_configs: [],
  get_unfollow_history: { logs: [{ id: 1, username: 'gone' }], total: 1 },
};

const LISTENED_EVENTS = [
  'collector-log',
  'user-collected',
  'checker-log',
  'checker-progress',
  'checker-paused',
  'user-checked',
  'unfollow-confirm',
  'action-log',
  'action-error',
  'unfollow-result',
  'task-ended',
];

const fails = (text) => () => {
  throw text;
};

// Every composable's state side by side, as plain data; no two of them share a field name.
function pageSnapshot({ page, shared, collect, users, check, history, settings }) {
  const parts = [page, shared, collect, users, check, history, settings].map(({ state }) => JSON.parse(JSON.stringify(state)));
  const whole = Object.assign({}, ...parts);
  expect(Object.keys(whole)).toHaveLength(parts.reduce((count, part) => count + Object.keys(part).length, 0));
  return whole;
}

async function startedApp(options = {}, replies = {}) {
  backend.replies = { ...STARTUP_REPLIES, ...replies };
  const test = createTestApp(options);
  await test.page.start();
  backend.calls = [];
  return test;
}

beforeEach(() => {
  backend.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('loads in order with the exact argument objects, listens to the eleven events in order, then asks for the run under way', async () => {
    backend.replies = { ...STARTUP_REPLIES };
    const { page, shared, users, history } = createTestApp();
    await page.start();
    expect(backend.calls).toEqual([
      ['is_chrome_installed', {}],
      ['is_chrome_running', {}],
      ['get_user_count', {}],
      ['get_unchecked_count', {}],
      [
        'get_users_filtered',
        {
          username: null,
          isInactive: null,
          unfollowed: null,
          minFollowers: null,
          maxFollowers: null,
          page: 1,
          pageSize: 50,
        },
      ],
      [
        'get_user_count_filtered',
        { username: null, isInactive: null, unfollowed: null, minFollowers: null, maxFollowers: null },
      ],
      ['get_all_configs', {}],
      ['get_unfollow_history', { page: 1, pageSize: 20 }],
      ['get_running_task', {}],
    ]);
    expect([...backend.handlers.keys()]).toEqual(LISTENED_EVENTS);
    expect(shared.state).toMatchObject({
      chromeInstalled: true,
      chromeRunning: true,
      userCount: 120,
      uncheckedCount: 40,
      showChromeDialog: false,
    });
    expect(users.state.filteredCount).toBe(1);
    expect(history.state.historyTotal).toBe(1);
    expect(users.state.userRows).toHaveLength(1);
    expect(history.state.historyLogs).toHaveLength(1);
  });

  it('goes on after a failing step: a failed user list skips its count but settings and history still load', async () => {
    backend.replies = {
      ...STARTUP_REPLIES,
      is_chrome_running: fails('probe failed'),
      get_users_filtered: fails('database is locked'),
      get_all_configs: [['check_months', '3']],
    };
    const { page, shared, users, check } = createTestApp();
    await page.start();
    expect(backend.names()).not.toContain('get_user_count_filtered');
    expect(backend.names()).toContain('get_unfollow_history');
    expect(users.state.userRows).toEqual([]);
    expect(check.state.checkSettings.months).toBe(3);
    expect(shared.state.toasts).toEqual([]);
    expect(console.error).toHaveBeenCalledTimes(2);
    expect(backend.handlers.size).toBe(11);
  });

  it('opens the Chrome dialog when Chrome is missing, and the header start button only reopens it', async () => {
    const { shared } = await startedApp({}, { is_chrome_installed: false, is_chrome_running: false });
    expect(shared.state.showChromeDialog).toBe(true);
    shared.state.showChromeDialog = false;
    await shared.handleStartChrome();
    expect(shared.state.showChromeDialog).toBe(true);
    expect(backend.calls).toEqual([]);
  });

  it('takes the stored language over local storage, and leaves local storage alone', async () => {
    const test = await startedApp({ language: 'en-US' }, { get_all_configs: [['language', 'zh-CN']] });
    expect(test.catalogue.global.locale.value).toBe('zh-CN');
    expect(test.page.tabs.value.map((tab) => tab.name)).toEqual(['采集', '用户', '检测', '历史', '设置']);
    expect(test.storage.values.size).toBe(0);
  });

  it('keeps the storage language and shows English in the settings form when no language is stored', async () => {
    const test = await startedApp({ language: 'zh-CN' });
    expect(test.catalogue.global.locale.value).toBe('zh-CN');
    expect(test.settings.state.globalSettings.language).toBe('en-US');
  });

  it('reads a history reply without logs or total as empty', async () => {
    const { history } = await startedApp();
    backend.replies.get_unfollow_history = {};
    await history.loadHistory();
    expect(history.state.historyLogs).toEqual([]);
    expect(history.state.historyTotal).toBe(0);
  });

  it('ignores events that arrive before it listens', async () => {
    backend.replies = { ...STARTUP_REPLIES };
    const { page, collect } = createTestApp();
    const started = page.start();
    backend.emit('collector-log', { message: 'early' });
    await started;
    backend.emit('collector-log', { message: 'late' });
    expect(collect.state.collectLog).toEqual(['late']);
  });
});

describe('event effects', () => {
  const cases = [
    { event: 'collector-log', payload: { message: 'hello' }, changes: { collectLog: ['hello'] } },
    { event: 'collector-log', payload: { message: '' }, changes: {} },
    { event: 'collector-log', payload: {}, changes: {} },
    { event: 'user-collected', payload: { username: 'a' }, changes: { collectedCount: 1 } },
    { event: 'checker-log', payload: { message: 'Checking @a' }, changes: { checkLog: ['Checking @a'] } },
    { event: 'checker-log', payload: { message: null }, changes: {} },
    {
      event: 'checker-progress',
      payload: { current: 3, total: 9 },
      changes: { checkProgress: { current: 3, total: 9 } },
    },
    { event: 'checker-progress', payload: { total: null }, changes: { checkProgress: { current: 0, total: 0 } } },
    {
      event: 'checker-paused',
      payload: { message: 'Resting 15 min' },
      changes: { checkLog: ['Resting 15 min'], checkPaused: true },
    },
    { event: 'checker-paused', payload: {}, changes: { checkPaused: true } },
    { event: 'user-checked', payload: { username: 'a', is_inactive: false }, changes: { uncheckedCount: 4 } },
    {
      event: 'user-checked',
      payload: { username: 'a', followers_count: 12, last_post_at: '2024-01-01T00:00:00Z', is_inactive: true },
      changes: {
        uncheckedCount: 4,
        inactiveFound: 1,
        inactiveCandidates: [
          {
            username: 'a',
            followers_count: 12,
            last_post_at: '2024-01-01T00:00:00Z',
            last_reply_at: '',
            selected: true,
            unfollowed: false,
          },
        ],
      },
    },
    {
      event: 'user-checked',
      payload: { username: 'b', followers_count: null, last_post_at: null, last_reply_at: '', is_inactive: true },
      changes: {
        uncheckedCount: 4,
        inactiveFound: 1,
        inactiveCandidates: [
          { username: 'b', followers_count: 0, last_post_at: '', last_reply_at: '', selected: true, unfollowed: false },
        ],
      },
    },
    { event: 'user-checked', payload: { username: 'c', is_inactive: 1 }, changes: { uncheckedCount: 4 } },
    {
      event: 'unfollow-confirm',
      payload: { username: 'q', followers_count: 7, last_reply_at: '2023-05-01' },
      changes: {
        showUnfollowDialog: true,
        unfollowCandidate: { username: 'q', followers_count: 7, last_post_at: '', last_reply_at: '2023-05-01' },
      },
    },
    { event: 'action-log', payload: { message: 'Rechecking @a' }, changes: { actionLog: ['Rechecking @a'] } },
    { event: 'action-error', payload: { message: 'boom' }, changes: { actionLog: ['[ERROR] boom'] } },
    { event: 'action-error', payload: { message: '' }, changes: {} },
    { event: 'unfollow-result', payload: { message: 'Done' }, changes: { actionLog: ['[RESULT] Done'] } },
    { event: 'unfollow-result', payload: {}, changes: {} },
  ];

  it.each(cases)('$event with $payload', async ({ event, payload, changes }) => {
    const test = await startedApp({}, { get_unchecked_count: 5 });
    const before = pageSnapshot(test);
    backend.emit(event, payload);
    expect(pageSnapshot(test)).toEqual({ ...before, ...changes });
    expect(backend.calls).toEqual([]);
  });

  it('never lowers the unchecked count below zero', async () => {
    const { shared } = await startedApp({}, { get_unchecked_count: 0 });
    backend.emit('user-checked', { username: 'a', is_inactive: false });
    expect(shared.state.uncheckedCount).toBe(0);
  });

  it('replaces the candidate of an open dialog', async () => {
    const { check } = await startedApp();
    backend.emit('unfollow-confirm', { username: 'first', followers_count: 1 });
    backend.emit('unfollow-confirm', { username: 'second' });
    expect(check.state.unfollowCandidate).toEqual({ username: 'second', followers_count: 0, last_post_at: '', last_reply_at: '' });
    expect(check.state.showUnfollowDialog).toBe(true);
  });
});

describe('checkPercent', () => {
  const cases = [
    [{ current: 0, total: 0 }, 0],
    [{ current: 5, total: 0 }, 0],
    [{ current: 5, total: -3 }, 0],
    [{ current: 5 }, 0],
    [undefined, 0],
    [{ current: 1, total: 3 }, 33],
    [{ current: 2, total: 3 }, 67],
    [{ current: 1, total: 200 }, 1],
    [{ current: 1, total: 201 }, 0],
    [{ current: 12, total: 10 }, 100],
    [{ current: -4, total: 10 }, 0],
    [{ current: 10, total: 10 }, 100],
  ];
  it.each(cases)('%j is %i%', (progress, expected) => {
    expect(checkPercent(progress)).toBe(expected);
  });

  it('follows the progress events', async () => {
    const { check } = await startedApp();
    backend.emit('checker-progress', { current: 1, total: 4 });
    expect(check.checkPercent.value).toBe(25);
  });
});

describe('notices', () => {
  it('numbers notices from 1 and removes each one 3000 ms after it appeared', async () => {
    vi.useFakeTimers();
    const { shared } = createTestApp();
    const { state } = shared;
    shared.showToast('first');
    vi.advanceTimersByTime(1000);
    shared.showToast('second', 'error');
    expect(state.toasts).toEqual([
      { id: 1, message: 'first', type: 'info' },
      { id: 2, message: 'second', type: 'error' },
    ]);
    vi.advanceTimersByTime(2000);
    expect(state.toasts.map((toast) => toast.id)).toEqual([2]);
    vi.advanceTimersByTime(999);
    expect(state.toasts.map((toast) => toast.id)).toEqual([2]);
    vi.advanceTimersByTime(1);
    expect(state.toasts).toEqual([]);
  });
});

describe('header actions', () => {
  const cases = [
    {
      name: 'start succeeds',
      action: 'handleStartChrome',
      running: false,
      replies: { start_chrome: null },
      running_after: true,
      toast: { message: 'Chrome started', type: 'success' },
    },
    {
      name: 'start fails',
      action: 'handleStartChrome',
      running: false,
      replies: { start_chrome: fails('no chrome here') },
      running_after: false,
      toast: { message: 'Start failed: no chrome here', type: 'error' },
    },
    {
      name: 'stop succeeds',
      action: 'handleStopChrome',
      running: true,
      replies: { stop_chrome: null },
      running_after: false,
      toast: { message: 'Chrome stopped', type: 'info' },
    },
    {
      name: 'stop fails',
      action: 'handleStopChrome',
      running: true,
      replies: { stop_chrome: fails('not started here') },
      running_after: true,
      toast: { message: 'Stop failed: not started here', type: 'error' },
    },
  ];
  it.each(cases)('$name', async ({ action, running, replies, running_after, toast }) => {
    const { shared } = await startedApp({}, { is_chrome_running: running, ...replies });
    const { state } = shared;
    await shared[action]();
    expect(backend.calls).toEqual([[action === 'handleStartChrome' ? 'start_chrome' : 'stop_chrome', {}]]);
    expect(state.chromeRunning).toBe(running_after);
    expect(state.toasts).toEqual([{ id: 1, ...toast }]);
  });
});
