import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { nextTick } from 'vue';
import CheckTab from '../src/tabs/CheckTab.vue';
import { backend } from './fake-bridge.js';
import { createTestApp } from './test-app.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

// With no layout in the test document, rows keep the kit checkbox's 41 px and the list its
// greatest height of 128 px: parts of 5 rows in view at most, and 3 more on each side.
const ROW_HEIGHT = 41;
const MOST_ROWS = 5 + 2 * 3;
const ROWS_AT_TOP = 4 + 3;

let wrapper;

beforeEach(() => {
  backend.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.restoreAllMocks();
});

const inactive = (index) => ({
  username: `quiet_${index}`,
  followers_count: 1000 + index,
  last_post_at: index % 2 === 0 ? '2020-01-05T10:00:00.000Z' : '',
  last_reply_at: '',
  is_inactive: true,
});
// More than a check's events would list in a test's time.
const MANY = 5000;

// The Check tab of a started page, after a check that found `count` inactive accounts.
async function checkTabWith(count) {
  backend.replies = { get_users_filtered: [], get_user_count_filtered: 0, get_all_configs: [] };
  const test = createTestApp();
  await test.page.start();
  if (count === MANY) {
    test.check.state.inactiveCandidates = Array.from({ length: count }, (_, index) => ({ ...inactive(index), selected: true, unfollowed: false }));
  }
  for (let index = 0; index < count && count !== MANY; index += 1) backend.emit('user-checked', inactive(index));
  wrapper = mount(CheckTab, {
    props: { check: test.check, chromeRunning: true, userCount: count, uncheckedCount: 0 },
    global: { plugins: [ElementPlus, test.catalogue] },
    attachTo: document.body,
  });
  await flushPromises();
  return test;
}

const scroller = () => wrapper.find('[data-test="inactive-scroller"]').element;
const drawn = () =>
  wrapper.findAll('[data-test="inactive-row"]').map((row) => ({
    username: row.find('.text-white').text().slice(1),
    ticked: row.find('.el-checkbox').classes('is-checked'),
  }));

async function scrollTo(top) {
  scroller().scrollTop = top;
  scroller().dispatchEvent(new Event('scroll'));
  await nextTick();
}

// The height the list stands for: the space above and below the drawn rows and the rows themselves.
function standsFor() {
  const spacers = [...scroller().children].filter((child) => !child.matches('[data-test="inactive-row"]'));
  return spacers.reduce((sum, spacer) => sum + parseFloat(spacer.style.height), 0) + drawn().length * ROW_HEIGHT;
}

describe('the inactive list', () => {
  it.each([5, 500, MANY])('draws a bounded number of rows for %i candidates, and stands for all of them', async (count) => {
    await checkTabWith(count);
    expect(drawn().length).toBe(Math.min(count, ROWS_AT_TOP));
    expect(drawn()[0].username).toBe('quiet_0');
    expect(standsFor()).toBe(count * ROW_HEIGHT);
    expect(wrapper.find('[data-test="inactive-list"]').text()).toContain(`Inactive Users (${count})`);
  });

  it.each([7, 500])('shows each of %i candidates once, in order, when scrolled from top to bottom', async (count) => {
    await checkTabWith(count);
    const seen = [];
    for (let top = 0; top <= count * ROW_HEIGHT; top += 200) {
      await scrollTo(top);
      expect(drawn().length).toBeLessThanOrEqual(MOST_ROWS);
      expect(standsFor()).toBe(count * ROW_HEIGHT);
      for (const { username } of drawn()) if (!seen.includes(username)) seen.push(username);
    }
    expect(seen).toEqual(Array.from({ length: count }, (_, index) => `quiet_${index}`));
  });

  it('shows a row with its followers and last post, or none', async () => {
    await checkTabWith(2);
    const rows = wrapper.findAll('[data-test="inactive-row"]').map((row) => row.findAll('span').map((span) => span.text()));
    expect(rows.map((spans) => spans.slice(-3))).toEqual([
      ['@quiet_0', 'Followers: 1.0K', '2020-01-05'],
      ['@quiet_1', 'Followers: 1.0K', 'None'],
    ]);
  });

  it('unticks and ticks a candidate by its checkbox, also one scrolled to', async () => {
    const test = await checkTabWith(500);
    await scrollTo(300 * ROW_HEIGHT);
    const row = wrapper.findAll('[data-test="inactive-row"]').find((r) => r.find('.text-white').text() === '@quiet_300');
    await row.find('input[type="checkbox"]').setValue(false);
    expect(test.check.state.inactiveCandidates[300].selected).toBe(false);
    expect(drawn().find((r) => r.username === 'quiet_300').ticked).toBe(false);
    expect(test.check.state.inactiveCandidates.filter((c) => !c.selected).length).toBe(1);
    await row.find('input[type="checkbox"]').setValue(true);
    expect(test.check.state.inactiveCandidates.every((c) => c.selected)).toBe(true);
  });

  it('Select All clears and ticks all 500, and the drawn rows show it wherever the list is scrolled', async () => {
    const test = await checkTabWith(500);
    test.check.selectCandidate(test.check.state.inactiveCandidates[2], false);
    await wrapper.find('[data-test="select-all"]').trigger('click');
    expect(test.check.state.inactiveCandidates.every((c) => c.selected)).toBe(true);
    await wrapper.find('[data-test="select-all"]').trigger('click');
    expect(test.check.state.inactiveCandidates.some((c) => c.selected)).toBe(false);
    expect(drawn().every((r) => !r.ticked)).toBe(true);
    await scrollTo(450 * ROW_HEIGHT);
    expect(drawn().map((r) => r.username)).toContain('quiet_450');
    expect(drawn().every((r) => !r.ticked)).toBe(true);
  });

  it('still shows the rows left when the list shrinks under a view scrolled to its end', async () => {
    const test = await checkTabWith(500);
    await scrollTo(500 * ROW_HEIGHT);
    test.check.state.inactiveCandidates = test.check.state.inactiveCandidates.slice(0, 3);
    await nextTick();
    expect(drawn().map((r) => r.username)).toEqual(['quiet_0', 'quiet_1', 'quiet_2']);
    expect(standsFor()).toBe(3 * ROW_HEIGHT);
  });
});
