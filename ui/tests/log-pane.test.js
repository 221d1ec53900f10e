import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import ElementPlus from 'element-plus';
import { nextTick, reactive } from 'vue';
import App from '../src/App.vue';
import LogPane from '../src/components/LogPane.vue';
import { createCatalogue } from '../src/i18n.js';
import { logLineClass } from '../src/log-line.js';
import { backend } from './fake-bridge.js';
import { closePageMenu, pageMenu } from '../src/page-menu.js';

vi.mock('../src/bridge.js', () => import('./fake-bridge.js').then((module) => module.bridgeModule));

// With no layout in the test document, the pane tells a height of ten lines of 17.6 px and a width;
// rows keep their one-line guess.
const ROW_HEIGHT = 17.6;
const VIEW_ROWS = 10;
const VIEW_HEIGHT = ROW_HEIGHT * VIEW_ROWS;
// The rows the pane keeps drawn: those in view and 60 above them.
const MOST_ROWS = VIEW_ROWS + 60 + 1;
const VIEW_WIDTH = 600;
let clientHeight;
let clientWidth;

beforeAll(() => {
  clientHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight');
  clientWidth = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientWidth');
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
    configurable: true,
    get() {
      return this.classList.contains('log-pane') ? VIEW_HEIGHT : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', {
    configurable: true,
    get() {
      return this.classList.contains('log-pane') ? VIEW_WIDTH : 0;
    },
  });
});

afterAll(() => {
  if (clientHeight) Object.defineProperty(HTMLElement.prototype, 'clientHeight', clientHeight);
  else delete HTMLElement.prototype.clientHeight;
  if (clientWidth) Object.defineProperty(HTMLElement.prototype, 'clientWidth', clientWidth);
  else delete HTMLElement.prototype.clientWidth;
});

// A check's lines as the worker writes them, each colour among them, each one told apart by its number.
const LINE_KINDS = [
  (i) => `Access user profile: https://x.com/user_${i}`,
  (i) => `User user_${i}: followers=120, following=80`,
  (i) => `User @user_${i} is inactive, status recorded`,
  (i) => `Inactive: @user_${i}`,
  (i) => `Failed to check user user_${i}: timeout`,
  (i) => `Check complete, total checked ${i} users`,
  (i) => `Unfollow Success: @user_${i}`,
  (i) => `Waiting 7 seconds before continue... #${i}`,
];
const checkLines = (count, from = 0) => Array.from({ length: count }, (_, k) => LINE_KINDS[(from + k) % LINE_KINDS.length](from + k));

let wrapper;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  backend.reset();
});

function mountPane(lines, placeholder = 'Waiting for check...') {
  wrapper = mount(LogPane, { props: { lines, placeholder }, attachTo: document.body });
  return wrapper.find('.log-pane').element;
}

const drawnRows = (pane) => [...pane.querySelectorAll('.whitespace-pre-wrap')].map((row) => ({ text: row.textContent.trim(), colour: row.className.split(' ').find((name) => name.startsWith('text-')) }));

// Lines appended to a shown list are drawn at the next frame.
async function nextFrame() {
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await nextTick();
}

async function scrollTo(pane, top) {
  pane.scrollTop = top;
  pane.dispatchEvent(new Event('scroll'));
  await nextTick();
}

describe('the log pane', () => {
  it.each([5, 1000, 65000])('draws a bounded number of rows for %i lines, the newest last', async (count) => {
    const lines = reactive(checkLines(count));
    const pane = mountPane(lines);
    await nextTick();
    const rows = drawnRows(pane);
    if (count < MOST_ROWS) expect(rows.length).toBe(count);
    else expect(rows.length).toBeGreaterThanOrEqual(MOST_ROWS - 1);
    expect(rows.length).toBeLessThanOrEqual(MOST_ROWS);
    expect(rows.at(-1).text).toBe(lines.at(-1));
    // Every line has its place: the scroll range spans all of them.
    expect(pane.firstElementChild.style.height).toBe(`${count * ROW_HEIGHT}px`);
  });

  it('keeps the rows drawn per new line bounded while a long log grows line by line', async () => {
    const lines = reactive(checkLines(65000));
    const pane = mountPane(lines);
    await nextTick();
    for (const line of checkLines(200, 65000)) {
      lines.push(line);
      await nextFrame();
      expect(pane.querySelectorAll('.whitespace-pre-wrap').length).toBeLessThanOrEqual(MOST_ROWS);
    }
    expect(drawnRows(pane).at(-1).text).toBe(lines.at(-1));
  });

  it('shows every line in order with its colour when scrolled from top to bottom', async () => {
    const lines = reactive(checkLines(3000));
    const pane = mountPane(lines);
    await nextTick();
    const seen = new Array(lines.length).fill(null);
    const end = lines.length * ROW_HEIGHT - VIEW_HEIGHT;
    for (let top = 0; top <= end + VIEW_HEIGHT; top += VIEW_HEIGHT) {
      await scrollTo(pane, Math.min(top, end));
      const rows = drawnRows(pane);
      const first = lines.indexOf(rows[0].text);
      expect(first).toBeGreaterThanOrEqual(0);
      rows.forEach((row, k) => {
        expect(row.text).toBe(lines[first + k]);
        seen[first + k] = row.colour;
      });
      // The rows in view are among those drawn.
      const inView = Math.floor(Math.min(top, end) / ROW_HEIGHT);
      expect(first).toBeLessThanOrEqual(inView);
      expect(first + rows.length).toBeGreaterThanOrEqual(inView + VIEW_ROWS);
    }
    lines.forEach((line, i) => expect(seen[i]).toBe(logLineClass(line)));
    expect(new Set(seen)).toEqual(
      new Set(['text-gray-400', 'text-yellow-400', 'text-red-400', 'text-green-400']),
    );
  });

  it('follows the end after each change, a batch of lines at once, even when scrolled back', async () => {
    const lines = reactive(checkLines(100));
    const pane = mountPane(lines);
    await nextTick();
    expect(pane.scrollTop).toBeCloseTo(100 * ROW_HEIGHT - VIEW_HEIGHT, 6);
    await scrollTo(pane, 0);
    expect(drawnRows(pane)[0].text).toBe(lines[0]);

    const batch = checkLines(50, 100);
    for (const line of batch) lines.push(line);
    // Drawn together, at the next frame.
    await nextTick();
    expect(drawnRows(pane).map((row) => row.text)).not.toContain(batch[0]);
    await nextFrame();
    expect(pane.scrollTop).toBeCloseTo(150 * ROW_HEIGHT - VIEW_HEIGHT, 6);
    expect(drawnRows(pane).slice(-50).map((row) => row.text)).toEqual(batch);
  });

  it('shows its placeholder while empty, and the lines of a new list', async () => {
    const pane = mountPane(reactive(checkLines(500)));
    await nextTick();
    await wrapper.setProps({ lines: reactive([]) });
    expect(pane.textContent.trim()).toBe('Waiting for check...');
    const fresh = reactive(['Total 2 users pending check', 'Check complete: {"success":true}']);
    await wrapper.setProps({ lines: fresh });
    expect(drawnRows(pane).map((row) => row.text)).toEqual([...fresh]);
    expect(pane.firstElementChild.style.height).toBe(`${2 * ROW_HEIGHT}px`);
  });
});

describe('the check log in the page', () => {
  it('shows every line of a burst of events, in order, and the paused lines among them', async () => {
    backend.replies = {
      is_chrome_installed: true,
      is_chrome_running: true,
      get_user_count: 0,
      get_unchecked_count: 0,
      get_users_filtered: [],
      get_user_count_filtered: 0,
      get_all_configs: [],
      get_unfollow_history: { logs: [], total: 0 },
    };
    wrapper = mount(App, {
      attachTo: document.body,
      global: { plugins: [ElementPlus, createCatalogue('en-US')], stubs: { transition: false } },
    });
    await flushPromises();
    await wrapper.find('[data-tab="check"]').trigger('click');
    await flushPromises();
    const sent = checkLines(60);
    for (const [i, message] of sent.entries()) {
      backend.emit('checker-log', { message });
      if (i % 20 === 19) backend.emit('checker-paused', { message: 'Check paused' });
    }
    await flushPromises();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    await flushPromises();
    const expected = sent.flatMap((message, i) => (i % 20 === 19 ? [message, 'Check paused'] : [message]));
    const pane = wrapper.find('main .log-pane').element;
    expect(drawnRows(pane).map((row) => row.text)).toEqual(expected);
    expect(drawnRows(pane).map((row) => row.colour)).toEqual(expected.map(logLineClass));
  });
});

// A person's mouse over the pane: pressed on the pane, moved and released anywhere in the window.
// With no layout here, a point's line comes from its height in the pane, and a point left of
// the rows stands at a line's start, any other at its end.
const press = (pane, x, y, detail = 1) =>
  pane.dispatchEvent(new MouseEvent('mousedown', { button: 0, clientX: x, clientY: y, detail, bubbles: true, cancelable: true }));
const moveTo = (x, y) => window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, buttons: 1 }));
const release = (x, y) => window.dispatchEvent(new MouseEvent('mouseup', { button: 0, clientX: x, clientY: y }));
const LINE_START_X = 0;
const LINE_END_X = 500;

// What a copy now would put on the clipboard, or null when the pane leaves it to the page.
function copy() {
  const data = new Map();
  const event = new Event('copy', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'clipboardData', { value: { setData: (type, text) => data.set(type, text) } });
  document.dispatchEvent(event);
  return event.defaultPrevented ? data.get('text/plain') : null;
}

const selectedRows = (pane) => [...pane.querySelectorAll('.log-selected')].map((span) => span.textContent);

describe('selecting and copying in the log pane', () => {
  it('keeps a selection, drawn and copied, while lines arrive and its rows leave the page', async () => {
    const lines = reactive(checkLines(3000));
    const pane = mountPane(lines);
    await nextTick();
    await scrollTo(pane, 1500 * ROW_HEIGHT);
    const y = 2.5 * ROW_HEIGHT;
    press(pane, LINE_START_X, y);
    moveTo(LINE_END_X, y);
    release(LINE_END_X, y);
    await nextTick();
    expect(selectedRows(pane)).toEqual([lines[1502]]);
    expect(copy()).toBe(lines[1502]);

    for (const line of checkLines(200, 3000)) lines.push(line);
    await nextFrame();
    expect(drawnRows(pane).at(-1).text).toBe(lines.at(-1));
    expect(drawnRows(pane).map((row) => row.text)).not.toContain(lines[1502]);
    expect(copy()).toBe(lines[1502]);

    await scrollTo(pane, 1500 * ROW_HEIGHT);
    expect(selectedRows(pane)).toEqual([lines[1502]]);
  });

  it('scrolls while a drag is held past its edge, and selects exactly the lines the drag passed over', async () => {
    const lines = reactive(checkLines(3000));
    const pane = mountPane(lines);
    await nextTick();
    await scrollTo(pane, 100 * ROW_HEIGHT);
    press(pane, LINE_START_X, ROW_HEIGHT / 2);
    moveTo(20, VIEW_HEIGHT + 40);
    await vi.waitFor(() => expect(pane.scrollTop).toBeGreaterThan(400 * ROW_HEIGHT), { timeout: 4000 });
    const y = 3.5 * ROW_HEIGHT;
    moveTo(LINE_END_X, y);
    release(LINE_END_X, y);
    const last = Math.floor((pane.scrollTop + y) / ROW_HEIGHT);
    expect(last).toBeGreaterThan(400);
    expect(copy()).toBe(lines.slice(100, last + 1).join('\n'));
    // Released, the pointer selects no more.
    moveTo(LINE_END_X, VIEW_HEIGHT + 40);
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(copy()).toBe(lines.slice(100, last + 1).join('\n'));
  });

  it('selects a line with three clicks and a word with two', async () => {
    const lines = reactive(['Access user profile: https://x.com/ann', 'Failed to check user ben: timeout']);
    const pane = mountPane(lines);
    await nextTick();
    press(pane, LINE_END_X, 1.5 * ROW_HEIGHT, 3);
    release(LINE_END_X, 1.5 * ROW_HEIGHT);
    expect(copy()).toBe(lines[1]);
    press(pane, LINE_END_X, 0.5 * ROW_HEIGHT, 2);
    release(LINE_END_X, 0.5 * ROW_HEIGHT);
    expect(copy()).toBe('https://x.com/ann');
  });

  it('selects its whole log with Ctrl+A and copies every line in order, at 65,000 lines', async () => {
    const lines = reactive(checkLines(65000));
    const pane = mountPane(lines);
    await nextTick();
    pane.focus();
    pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
    await nextTick();
    expect(copy()).toBe(lines.join('\n'));
    expect(selectedRows(pane)).toEqual(drawnRows(pane).map((row) => row.text));
    // The selection is the pane's: with the focus elsewhere, a copy is the page's own.
    document.body.focus();
    pane.blur();
    expect(copy()).toBeNull();
  });

  it('ends its selection at a press or the focus anywhere else, and keeps it at a press in its menu', async () => {
    const lines = reactive(checkLines(50));
    const pane = mountPane(lines);
    const button = document.body.appendChild(document.createElement('button'));
    const menu = document.body.appendChild(document.createElement('div'));
    menu.setAttribute('data-page-menu', '');
    await nextTick();
    const outcomes = {};
    for (const [name, elsewhere] of [
      ['a press in the pane', () => pane.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true }))],
      ["a press in the pane's menu", () => menu.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
      ['a press on the page', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
      ['the focus on a button', () => button.focus()],
    ]) {
      pane.focus();
      pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
      await nextTick();
      elsewhere();
      await nextTick();
      pane.focus();
      outcomes[name] = { highlighted: selectedRows(pane).length > 0, copied: copy() !== null };
    }
    button.remove();
    menu.remove();
    expect(outcomes).toEqual({
      'a press in the pane': { highlighted: true, copied: true },
      "a press in the pane's menu": { highlighted: true, copied: true },
      'a press on the page': { highlighted: false, copied: false },
      'the focus on a button': { highlighted: false, copied: false },
    });
  });

  it("ends the page's own selection where a press in the pane begins one of its own", async () => {
    const pane = mountPane(reactive(checkLines(20)));
    const heading = document.body.appendChild(document.createElement('h2'));
    heading.textContent = 'Check Log';
    const range = document.createRange();
    range.selectNodeContents(heading);
    document.getSelection().addRange(range);
    await nextTick();
    press(pane, LINE_START_X, ROW_HEIGHT / 2);
    release(LINE_START_X, ROW_HEIGHT / 2);
    const left = document.getSelection().toString();
    heading.remove();
    expect(left).toBe('');
  });

  it('offers Copy in its menu only over a selection, copying what Ctrl+C copies, and Select All', async () => {
    const lines = reactive(checkLines(300));
    const pane = mountPane(lines);
    await nextTick();
    const execCommand = document.execCommand;
    const commands = [];
    document.execCommand = (command) => commands.push({ command, copied: copy() });
    try {
      const menuOver = () => {
        pane.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 20, clientY: 20 }));
        return Object.fromEntries(pageMenu.items.map((item) => [item.id, item.enabled]));
      };
      expect(menuOver()).toEqual({ copy: false, selectAll: true });
      pageMenu.items.find((item) => item.id === 'selectAll').run();
      await nextTick();
      expect(menuOver()).toEqual({ copy: true, selectAll: true });
      pageMenu.items.find((item) => item.id === 'copy').run();
      expect(commands).toEqual([{ command: 'copy', copied: lines.join('\n') }]);
    } finally {
      document.execCommand = execCommand;
      closePageMenu();
    }
  });

  it('drops its selection when a new list replaces the log', async () => {
    const pane = mountPane(reactive(checkLines(500)));
    await nextTick();
    pane.focus();
    pane.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true, cancelable: true }));
    expect(copy()).not.toBeNull();
    await wrapper.setProps({ lines: reactive(['Total 2 users pending check']) });
    expect(copy()).toBeNull();
    expect(selectedRows(pane)).toEqual([]);
  });
});
