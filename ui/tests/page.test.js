import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import App from '../src/App.vue';
import { createCatalogue } from '../src/i18n.js';
import { backend } from './fake-bridge.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

const HOSTILE = '<img src=x onerror="window.__owned=1">';

const user = (username, extra = {}) => ({
  id: 1,
  username,
  display_name: null,
  followers_count: 1500,
  following_count: 12,
  last_post_at: null,
  last_reply_at: '2024-03-05T16:30:00Z',
  is_inactive: false,
  is_suspended: false,
  unfollowed: false,
  ...extra,
});

const STARTUP_REPLIES = {
  is_chrome_installed: true,
  is_chrome_running: true,
  get_user_count: 3,
  get_unchecked_count: 0,
  get_users_filtered: [user('alpha'), user(''), user(HOSTILE, { is_inactive: true, is_suspended: true })],
  get_user_count_filtered: 3,
  get_all_configs: [],
  get_unfollow_history: {
    logs: [
      { id: 1, username: HOSTILE, action_type: 'unfollow', status: 'success', detail: HOSTILE, created_at: 'now' },
      { id: 2, username: 'beta', action_type: 'check', status: 'failed', detail: null, created_at: 'then' },
    ],
    total: 2,
  },
};

async function mountPage(replies = {}) {
  backend.replies = { ...STARTUP_REPLIES, ...replies };
  const wrapper = mount(App, {
    attachTo: document.body,
    global: {
      plugins: [ElementPlus, createCatalogue('en-US')],
      // Real transitions, so that a dialog reports its closing as it does in the window.
      stubs: { transition: false },
      config: { warnHandler: (message) => warnings.push(message) },
    },
  });
  await flushPromises();
  return wrapper;
}

async function openTab(wrapper, id) {
  await wrapper.find(`[data-tab="${id}"]`).trigger('click');
  await flushPromises();
}

let wrapper;
let warnings;

// The kit types an option's value without null, which the "All" choices use.
const unexpectedWarnings = () => warnings.filter((message) => !message.includes('Invalid prop: type check failed for prop "value"'));

beforeEach(() => {
  backend.reset();
  warnings = [];
  window.__owned = undefined;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  expect(unexpectedWarnings()).toEqual([]);
  wrapper?.unmount();
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('page', () => {
  it('opening a tab loads what it shows from the store: users and counts, or history', async () => {
    const opens = [
      { id: 'users', loads: ['get_user_count', 'get_unchecked_count', 'get_users_filtered', 'get_user_count_filtered'] },
      { id: 'check', loads: [] },
      { id: 'history', loads: ['get_unfollow_history'] },
      { id: 'settings', loads: [] },
      { id: 'collect', loads: [] },
    ];
    wrapper = await mountPage();
    for (const { id, loads } of opens) {
      backend.calls = [];
      await openTab(wrapper, id);
      expect(backend.names()).toEqual(loads);
    }
    expect(wrapper.text()).toContain('Waiting to start collection...');
  });

  it('shows on the users tab what the store holds when it is opened', async () => {
    wrapper = await mountPage();
    backend.replies.get_users_filtered = [user('fresh')];
    backend.replies.get_user_count_filtered = 61;
    backend.replies.get_user_count = 61;
    await openTab(wrapper, 'users');
    expect(wrapper.findAll('a.profile-link').map((link) => link.text())).toEqual(['@fresh']);
    expect(wrapper.text()).toContain('61 users total');
    expect(wrapper.find('[data-test="user-count"]').text()).toBe('61 users');
  });

  const typedFields = [
    { field: 'check-batch-size', typed: '0', shown: '1', sent: { batchSize: 1 } },
    { field: 'check-batch-size', typed: '250', shown: '100', sent: { batchSize: 100 } },
    { field: 'check-batch-size', typed: '7.6', shown: '8', sent: { batchSize: 8 } },
    { field: 'check-batch-size', typed: '', shown: '50', sent: { batchSize: 50 } },
    { field: 'check-rest-minutes', typed: '100000', shown: '60', sent: { restMinutes: 60 } },
    { field: 'check-rest-minutes', typed: '-4', shown: '1', sent: { restMinutes: 1 } },
  ];
  it.each(typedFields)('holds $typed typed into $field at $shown', async ({ field, typed, shown, sent }) => {
    wrapper = await mountPage({ set_config: null, run_checker: { success: true, count: 0, inserted: 0 } });
    await openTab(wrapper, 'check');
    const input = wrapper.find(`[data-test="${field}"]`);
    input.element.value = typed;
    await input.trigger('input');
    await input.trigger('change');
    await flushPromises();
    expect(input.element.value).toBe(shown);
    await wrapper.find('[data-test="check-start"]').trigger('click');
    await flushPromises();
    expect(backend.callsOf('run_checker')[0]).toMatchObject(sent);
  });

  it('shows the unchecked and checked counts of the store at start-up', async () => {
    wrapper = await mountPage({ get_user_count: 60, get_unchecked_count: 60 });
    await openTab(wrapper, 'check');
    expect(wrapper.find('[data-test="check-counts"]').text()).toBe('Unchecked: 60 / Checked: 0');
  });

  it('renders site texts as text everywhere they appear', async () => {
    wrapper = await mountPage();
    backend.emit('collector-log', { message: HOSTILE });
    backend.emit('user-checked', { username: HOSTILE, is_inactive: true });
    backend.emit('action-log', { message: HOSTILE });
    await flushPromises();
    expect(wrapper.text()).toContain(HOSTILE);
    for (const id of ['users', 'check', 'history']) {
      await openTab(wrapper, id);
      expect(wrapper.text()).toContain(HOSTILE);
      expect(document.querySelector('img')).toBeNull();
    }
    expect(window.__owned).toBeUndefined();
  });

  it('shows the users table cells: tile initial, profile link, counts, badges', async () => {
    wrapper = await mountPage();
    await openTab(wrapper, 'users');
    const links = wrapper.findAll('a.profile-link');
    expect(links.map((link) => link.text())).toEqual(['@alpha', '@', `@${HOSTILE}`]);
    expect(links[0].attributes()).toMatchObject({ href: 'https://x.com/alpha', target: '_blank' });
    expect(links[2].attributes('href')).toBe(`https://x.com/${encodeURIComponent(HOSTILE)}`);
    const tiles = wrapper.findAll('a.profile-link').map((link) => link.element.previousElementSibling.textContent);
    expect(tiles).toEqual(['A', '?', '<']);
    expect(wrapper.text()).toContain('1.5K');
    expect(wrapper.text()).toContain('Suspended');
    expect(wrapper.text()).toContain('3 users total');
  });

  it('toggles a badge through its command and keeps the counts', async () => {
    wrapper = await mountPage({ set_user_inactive: null });
    await openTab(wrapper, 'users');
    backend.calls = [];
    await wrapper.findAll('[data-test="toggle-inactive"]')[0].trigger('click');
    await flushPromises();
    expect(backend.calls).toEqual([['set_user_inactive', { username: 'alpha', isInactive: true }]]);
    expect(wrapper.findAll('[data-test="toggle-inactive"]')[0].text()).toBe('Inactive');
    expect(wrapper.text()).toContain('3 users total');
  });

  it('moves the pager to the last page when a filter leaves fewer pages, and loads that page', async () => {
    wrapper = await mountPage({ get_user_count_filtered: 200 });
    await openTab(wrapper, 'users');
    await wrapper.findAll('.el-pager li').find((item) => item.text() === '3').trigger('click');
    await flushPromises();
    expect(backend.callsOf('get_users_filtered').at(-1).page).toBe(3);

    backend.calls = [];
    backend.replies.get_users_filtered = ({ page }) => (page === 3 ? [] : [user('match')]);
    backend.replies.get_user_count_filtered = 30;
    await wrapper.find('[data-test="filter-username"]').setValue('ma');
    await wrapper.find('[data-test="filter"]').trigger('click');
    await flushPromises();
    expect(backend.callsOf('get_users_filtered').map(({ username, page }) => [username, page])).toEqual([
      ['ma', 3],
      ['ma', 1],
    ]);
    expect(wrapper.text()).toContain('@match');
  });

  it('reloads the same page on a sort change and keeps the new rows sorted', async () => {
    wrapper = await mountPage({
      get_users_filtered: [user('small', { followers_count: 5 }), user('big', { followers_count: 5000 })],
    });
    await openTab(wrapper, 'users');
    backend.calls = [];
    backend.replies.get_users_filtered = [
      user('mid', { followers_count: 50 }),
      user('huge', { followers_count: 9000000 }),
      user('tiny', { followers_count: 1 }),
    ];
    const followersHeader = wrapper.findAll('th').find((cell) => cell.text().includes('Followers'));
    await followersHeader.find('.sort-caret.ascending').trigger('click');
    await flushPromises();
    expect(backend.callsOf('get_users_filtered')).toEqual([expect.objectContaining({ page: 1, pageSize: 50 })]);
    const names = wrapper.findAll('a.profile-link').map((link) => link.text());
    expect(names).toEqual(['@tiny', '@mid', '@huge']);
  });

  it('reloads on Enter released in the username box', async () => {
    wrapper = await mountPage();
    await openTab(wrapper, 'users');
    backend.calls = [];
    await wrapper.find('[data-test="filter-username"]').setValue(' beta ');
    await wrapper.find('[data-test="filter-username"]').trigger('keyup', { key: 'Enter' });
    await flushPromises();
    expect(backend.callsOf('get_users_filtered')[0]).toMatchObject({ username: 'beta', page: 1 });
  });

  it('shows the history badges and status texts', async () => {
    wrapper = await mountPage();
    await openTab(wrapper, 'history');
    const badges = wrapper.findAll('.badge');
    expect(badges.map((badge) => [badge.text(), badge.classes().find((name) => name.startsWith('badge-'))])).toEqual([
      ['unfollow', 'badge-action-unfollow'],
      ['check', 'badge-action-check'],
    ]);
    expect(wrapper.find('.text-green-400').text()).toBe('Check complete');
    expect(wrapper.find('.text-red-400').text()).toBe('Check failed');
  });

  it('disables the run buttons while Chrome is not running', async () => {
    wrapper = await mountPage({ is_chrome_running: false });
    expect(wrapper.find('[data-test="collect-start"]').attributes('disabled')).toBeDefined();
    await openTab(wrapper, 'users');
    expect(wrapper.find('[data-test="recheck"]').attributes('disabled')).toBeDefined();
    expect(wrapper.find('[data-test="auto-unfollow"]').attributes('disabled')).toBeDefined();
    await openTab(wrapper, 'check');
    expect(wrapper.find('[data-test="check-start"]').attributes('disabled')).toBeDefined();
  });

  it('shows the inactive list with dates cut to ten characters, or None', async () => {
    wrapper = await mountPage();
    backend.emit('user-checked', { username: 'old', followers_count: 12345, last_post_at: '2023-01-05T10:00:00Z', is_inactive: true });
    backend.emit('user-checked', { username: 'never', is_inactive: true });
    await openTab(wrapper, 'check');
    const list = wrapper.find('[data-test="inactive-list"]');
    expect(list.text()).toContain('Inactive Users (2)');
    expect(list.text()).toContain('2023-01-05');
    expect(list.text()).not.toContain('10:00');
    expect(list.text()).toContain('None');
    expect(list.text()).toContain('Followers: 12.3K');
    expect(wrapper.find('[data-test="inactive-found"]').text()).toBe('Inactive: 2 users');
  });

  it('closing the unfollow dialog with Esc sends neither answer', async () => {
    wrapper = await mountPage();
    backend.calls = [];
    backend.emit('unfollow-confirm', { username: 'sleepy', followers_count: 2500000 });
    await flushPromises();
    const dialog = document.querySelector('.el-dialog');
    expect(dialog.textContent).toContain('User: @sleepy');
    expect(dialog.textContent).toContain('Followers: 2.5M');
    expect(dialog.textContent).toContain('Last Post: Unknown');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));
    const overlay = document.querySelector('.el-overlay');
    await vi.waitFor(() => expect(overlay.style.display).toBe('none'));
    await flushPromises();
    expect(backend.calls).toEqual([]);
    // The dialog told the page it closed: the next question opens it again.
    backend.emit('unfollow-confirm', { username: 'next' });
    await vi.waitFor(() => expect(overlay.style.display).toBe(''));
    expect(overlay.textContent).toContain('User: @next');
  });

  it('answers the dialog with its buttons', async () => {
    wrapper = await mountPage({ confirm_unfollow: null });
    backend.emit('unfollow-confirm', { username: 'sleepy' });
    await flushPromises();
    document.querySelector('[data-test="confirm"]').click();
    await flushPromises();
    expect(backend.callsOf('confirm_unfollow')).toEqual([{ username: 'sleepy' }]);
  });
});
