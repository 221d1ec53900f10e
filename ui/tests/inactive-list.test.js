import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import CheckTab from '../src/tabs/CheckTab.vue';
import { backend } from './fake-bridge.js';
import { createTestApp } from './test-app.js';
import { UNFOLLOWED_PAGE_SIZE } from '../src/state/use-check.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

const DONE = { success: true, count: 0, inserted: 0, message: 'done' };

const inactive = (username, extra = {}) => ({ username, followers_count: 10, last_post_at: '2020-01-01', is_inactive: true, ...extra });
const active = (username) => ({ username, followers_count: 10, last_post_at: '2026-01-01', is_inactive: false });

// The store as the page reads it back after a run: the accounts it holds as unfollowed, page by page.
function storeWithUnfollowed(test, unfollowed) {
  const rows = () => unfollowed.map((username) => ({ username, is_inactive: true, unfollowed: true }));
  backend.replies.get_user_count_filtered = (args) => (args.unfollowed === true ? unfollowed.length : 0);
  backend.replies.get_users_filtered = (args) => {
    if (args.unfollowed !== true) return [];
    const from = (args.page - 1) * args.pageSize;
    return rows().slice(from, from + args.pageSize);
  };
}

// A run's command: the events its worker's lines become, then its reply.
const runEmitting = (events, reply = DONE) => () => {
  for (const payload of events) backend.emit('user-checked', payload);
  return reply;
};

// A single unfollow as the desktop relays it: the worker's result line, then the reply.
const unfollowOf = (outcomes) => ({ username }) => {
  const outcome = outcomes[username];
  if (outcome === 'refused') throw 'Another task is running. Wait for it to end, or stop it, first.';
  backend.emit('unfollow-result', { type: 'result', success: true, count: 1, unfollowed: outcome, message: 'Auto unfollow complete' });
  return { success: true, count: 0, inserted: 0, message: 'Auto unfollow complete' };
};

// Each step is what the user or a run does; `store` is what the store says is unfollowed
// once the step's run has ended.
const steps = {
  check: (test, events) => {
    backend.replies.run_checker = runEmitting(events);
    return test.check.startCheck();
  },
  recheck: (test, events) => {
    backend.replies.run_recheck_inactive = runEmitting(events);
    return test.users.recheckInactive();
  },
  autoUnfollow: (test) => {
    backend.replies.run_auto_unfollow = { success: true, count: 2, inserted: 2, message: 'Auto unfollow complete' };
    return test.users.autoUnfollow();
  },
  batch: (test, outcomes) => {
    backend.replies.unfollow_user = unfollowOf(outcomes);
    return test.check.batchUnfollow();
  },
  untick: (test, username) => {
    test.check.selectCandidate(
      test.check.state.inactiveCandidates.find((candidate) => candidate.username === username),
      false,
    );
    return Promise.resolve();
  },
};

const cases = [
  {
    name: 'a recheck of the accounts a check found lists each once, with the newer figures and the tick kept',
    steps: [
      ['check', [inactive('a'), inactive('b'), inactive('c')]],
      ['untick', 'b'],
      ['recheck', [inactive('a', { followers_count: 99 }), inactive('b'), inactive('c'), inactive('d')]],
    ],
    list: [
      ['a', true],
      ['b', false],
      ['c', true],
      ['d', true],
    ],
    count: 4,
    followers: { a: 99 },
  },
  {
    name: 'the same account reported twice within one check is listed once',
    steps: [['check', [inactive('a'), inactive('b'), inactive('a')]]],
    list: [
      ['a', true],
      ['b', true],
    ],
    count: 2,
  },
  {
    name: 'an account a later run found active leaves the list',
    steps: [
      ['check', [inactive('a'), inactive('b'), inactive('c')]],
      ['recheck', [active('a'), inactive('b'), active('c')]],
    ],
    list: [['b', true]],
    count: 1,
  },
  {
    name: 'an automatic unfollow takes out what the store now holds as unfollowed, on any of its pages',
    steps: [
      ['check', [inactive('a'), inactive('b'), inactive('c')]],
      ['autoUnfollow', null, ['a', ...Array.from({ length: UNFOLLOWED_PAGE_SIZE }, (_, index) => `old${index}`), 'c']],
    ],
    list: [['b', true]],
    count: 1,
  },
  {
    name: 'a batch where one is refused: the unfollowed leave, the refused one stays',
    steps: [
      ['check', [inactive('a'), inactive('b'), inactive('c')]],
      ['batch', { a: 1, b: 'refused', c: 1 }, ['a', 'c']],
    ],
    list: [['b', true]],
    count: 1,
  },
  {
    name: 'a batch entry the store already holds as unfollowed leaves even though its run unfollowed nobody',
    steps: [
      ['check', [inactive('a'), inactive('silent_3')]],
      ['batch', { a: 1, silent_3: 0 }, ['a', 'silent_3']],
    ],
    list: [],
    count: 0,
  },
  {
    name: 'a new check starts the list afresh',
    steps: [
      ['check', [inactive('a'), inactive('b')]],
      ['check', [inactive('c')]],
    ],
    list: [['c', true]],
    count: 1,
  },
];

let wrapper;

beforeEach(() => {
  backend.reset();
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  wrapper?.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function checkTabOf(test) {
  wrapper = mount(CheckTab, {
    props: { check: test.check, chromeRunning: true, userCount: 0, uncheckedCount: 0 },
    global: { plugins: [ElementPlus, test.catalogue] },
  });
  await flushPromises();
}

async function listeningApp() {
  backend.replies = { set_config: null, get_users_filtered: [], get_user_count_filtered: 0, get_all_configs: [] };
  const test = createTestApp();
  await test.page.start();
  test.shared.state.chromeRunning = true;
  await checkTabOf(test);
  return test;
}

async function perform(test, [kind, input, unfollowedAfter = []]) {
  storeWithUnfollowed(test, unfollowedAfter);
  const running = steps[kind](test, input);
  await vi.runAllTimersAsync();
  await running;
  await flushPromises();
}

// What the tab shows of the list: the header's count (null without a list) and the check log's count.
function shownCounts() {
  const list = wrapper.find('[data-test="inactive-list"]');
  const header = list.exists() ? Number(list.text().match(/Inactive Users \((\d+)\)/)[1]) : null;
  const found = wrapper.find('[data-test="inactive-found"]').text();
  return { header, found };
}

describe('the inactive list holds each account once, while it is followed', () => {
  it.each(cases)('$name', async ({ steps: sequence, list, count, followers = {} }) => {
    const test = await listeningApp();
    for (const step of sequence) await perform(test, step);
    const { inactiveCandidates } = test.check.state;
    expect(inactiveCandidates.map(({ username, selected }) => [username, selected])).toEqual(list);
    for (const [username, shown] of Object.entries(followers)) {
      expect(inactiveCandidates.find((candidate) => candidate.username === username).followers_count).toBe(shown);
    }
    expect(shownCounts()).toEqual({ header: count === 0 ? null : count, found: `Inactive: ${count} users` });
  });

  it('keeps the list as it is when the store cannot say who is unfollowed', async () => {
    const test = await listeningApp();
    await perform(test, ['check', [inactive('a'), inactive('b')]]);
    backend.replies.run_auto_unfollow = DONE;
    backend.replies.get_user_count_filtered = () => {
      throw 'database is locked';
    };
    const running = test.users.autoUnfollow();
    await vi.runAllTimersAsync();
    await running;
    await flushPromises();
    expect(test.check.state.inactiveCandidates.map((candidate) => candidate.username)).toEqual(['a', 'b']);
    expect(shownCounts()).toEqual({ header: 2, found: 'Inactive: 2 users' });
    expect(console.error).toHaveBeenCalled();
    expect(test.shared.state.toasts.map((toast) => toast.type)).not.toContain('error');
  });

  it('asks the store for the unfollowed accounts only, page by page in the size it was given', async () => {
    const test = await listeningApp();
    await perform(test, ['check', [inactive('a')]]);
    backend.calls = [];
    await perform(test, ['autoUnfollow', null, Array.from({ length: UNFOLLOWED_PAGE_SIZE + 1 }, (_, index) => `old${index}`)]);
    const filter = { username: null, isInactive: null, unfollowed: true, minFollowers: null, maxFollowers: null };
    expect(backend.callsOf('get_user_count_filtered')).toContainEqual(filter);
    expect(backend.callsOf('get_users_filtered').filter((args) => args.unfollowed === true)).toEqual([
      { ...filter, page: 1, pageSize: UNFOLLOWED_PAGE_SIZE },
      { ...filter, page: 2, pageSize: UNFOLLOWED_PAGE_SIZE },
    ]);
    expect(test.check.state.inactiveCandidates.map((candidate) => candidate.username)).toEqual(['a']);
  });
});
