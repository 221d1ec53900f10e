import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from './fake-bridge.js';
import { createTestApp } from './test-app.js';
import { BATCH_UNFOLLOW_PAUSE_MS, UNFOLLOWED_PAGE_SIZE } from '../src/state/use-check.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

const TAB_CLOSED = 'The working tab was closed';
const COMPLETE = 'Auto unfollow complete';

// The store as the page reads it: the accounts it holds, filtered by a part of the name and
// by the unfollowed mark, page by page, as the desktop program answers.
function fakeStore(usernames) {
  const unfollowed = new Set();
  const matching = (args) =>
    usernames
      .filter((username) => !args.username || username.toLowerCase().includes(args.username.toLowerCase()))
      .filter((username) => args.unfollowed === null || args.unfollowed === undefined || unfollowed.has(username) === args.unfollowed)
      .map((username) => ({ username, is_inactive: true, unfollowed: unfollowed.has(username) }));
  backend.replies.get_user_count_filtered = (args) => matching(args).length;
  backend.replies.get_users_filtered = (args) => matching(args).slice((args.page - 1) * args.pageSize, args.page * args.pageSize);
  return unfollowed;
}

// One single-unfollow run as the worker and the shell may bring it: what the worker recorded,
// its result line as the unfollow-result event (before or after the reply, or never), the reply.
function runOf({ recorded, report, eventAfterReply = false, rejected = null }, store, username) {
  if (rejected) throw rejected;
  if (recorded) store.add(username);
  const event = report && { type: 'result', count: 1, ...report };
  if (event && !eventAfterReply) backend.emit('unfollow-result', event);
  if (event && eventAfterReply) setTimeout(() => backend.emit('unfollow-result', event), 0);
  return { success: report?.success ?? true, count: 0, inserted: 0, message: report?.message ?? 'Unfollow complete' };
}

const runs = [
  {
    name: 'the reply comes before the event of a run that unfollowed',
    run: { recorded: true, report: { success: true, unfollowed: 1, message: COMPLETE }, eventAfterReply: true },
    verdict: 'Unfollowed: @quiet',
  },
  {
    name: 'the run failed after recording the unfollow (its tab closed), event first',
    run: { recorded: true, report: { success: false, unfollowed: 1, message: TAB_CLOSED } },
    verdict: 'Unfollowed: @quiet',
  },
  {
    name: 'the run failed after recording the unfollow, the reply first',
    run: { recorded: true, report: { success: false, unfollowed: 1, message: TAB_CLOSED }, eventAfterReply: true },
    verdict: 'Unfollowed: @quiet',
  },
  {
    name: 'the run failed before any unfollow',
    run: { recorded: false, report: { success: false, unfollowed: 0, message: TAB_CLOSED } },
    verdict: `Unfollow failed: @quiet - ${TAB_CLOSED}`,
  },
  {
    name: 'the event claims an unfollow that the store does not hold',
    run: { recorded: false, report: { success: true, unfollowed: 1, message: COMPLETE } },
    verdict: `Unfollow failed: @quiet - ${COMPLETE}`,
  },
  {
    name: 'the run unfollowed nobody, with no event at all',
    run: { recorded: false, report: null },
    verdict: 'Unfollow failed: @quiet - Unfollow complete',
  },
  {
    name: 'the command was refused before any run',
    run: { rejected: 'Another task is running. Wait for it to end, or stop it, first.' },
    verdict: 'Unfollow failed: @quiet - Another task is running. Wait for it to end, or stop it, first.',
  },
];

const candidate = (username) => ({ username, followers_count: 0, last_post_at: '', last_reply_at: '', selected: true, unfollowed: false });

beforeEach(() => {
  backend.reset();
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// A batch of the accounts given, each run as its case says, on an app that listens to the events.
async function batchOf(usernames, runFor, stored = usernames) {
  const store = fakeStore(stored);
  backend.replies.unfollow_user = ({ username }) => runOf(runFor(username), store, username);
  const test = createTestApp();
  await test.page.start();
  test.check.state.inactiveCandidates = usernames.map(candidate);
  const running = test.check.batchUnfollow();
  await vi.runAllTimersAsync();
  await running;
  return { check: test.check, store };
}

describe('the batch unfollow tells of each account what the store holds after its run', () => {
  it.each(runs)('$name', async ({ run, verdict }) => {
    const { check, store } = await batchOf(['before', 'quiet', 'after'], (username) =>
      username === 'quiet' ? run : { recorded: true, report: { success: true, unfollowed: 1, message: COMPLETE } },
    );
    expect(check.state.checkLog).toEqual([
      'Batch Unfollow 3 users...',
      'Unfollowed: @before',
      verdict,
      'Unfollowed: @after',
      'Unfollow complete',
    ]);
    const listed = check.state.inactiveCandidates.map((c) => c.username);
    expect(listed).toEqual(store.has('quiet') ? [] : ['quiet']);
  });

  it('pauses after each account the store holds as unfollowed, and only then', async () => {
    const store = fakeStore(['a', 'b', 'c']);
    backend.replies.unfollow_user = ({ username }) =>
      runOf({ recorded: username !== 'b', report: { success: false, unfollowed: 1, message: TAB_CLOSED }, eventAfterReply: true }, store, username);
    const test = createTestApp();
    await test.page.start();
    test.check.state.inactiveCandidates = ['a', 'b', 'c'].map(candidate);
    const running = test.check.batchUnfollow();
    await vi.advanceTimersByTimeAsync(BATCH_UNFOLLOW_PAUSE_MS - 1);
    expect(backend.callsOf('unfollow_user')).toEqual([{ username: 'a' }]);
    // b failed: c follows at once.
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.callsOf('unfollow_user')).toEqual([{ username: 'a' }, { username: 'b' }, { username: 'c' }]);
    await vi.runAllTimersAsync();
    await running;
    expect(test.check.state.checkLog.slice(1, 4)).toEqual(['Unfollowed: @a', `Unfollow failed: @b - ${TAB_CLOSED}`, 'Unfollowed: @c']);
  });

  it('finds the account among many unfollowed ones whose names hold its own, past the first page', async () => {
    const others = Array.from({ length: UNFOLLOWED_PAGE_SIZE + 5 }, (_, index) => `quiet${index}`);
    const store = fakeStore([...others, 'quiet']);
    for (const username of others) store.add(username);
    backend.replies.unfollow_user = ({ username }) =>
      runOf({ recorded: true, report: { success: false, unfollowed: 1, message: TAB_CLOSED } }, store, username);
    const test = createTestApp();
    await test.page.start();
    test.check.state.inactiveCandidates = [candidate('quiet')];
    const running = test.check.batchUnfollow();
    await vi.runAllTimersAsync();
    await running;
    expect(test.check.state.checkLog[1]).toBe('Unfollowed: @quiet');
    expect(test.check.state.inactiveCandidates).toEqual([]);
  });

  it('shows an account as not unfollowed when the store cannot be read, with the store error', async () => {
    const { check } = await batchOf(['quiet'], () => ({ recorded: true, report: { success: true, unfollowed: 1, message: COMPLETE } }));
    backend.replies.get_user_count_filtered = () => {
      throw 'database is locked';
    };
    check.state.inactiveCandidates = [candidate('quiet')];
    const running = check.batchUnfollow();
    await vi.runAllTimersAsync();
    await running;
    expect(check.state.checkLog.slice(-2)).toEqual(['Unfollow failed: @quiet - database is locked', 'Unfollow complete']);
    expect(check.state.inactiveCandidates.map((c) => c.username)).toEqual(['quiet']);
  });
});
