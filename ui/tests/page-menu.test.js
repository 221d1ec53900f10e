import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import PageMenu from '../src/components/PageMenu.vue';
import { createCatalogue } from '../src/i18n.js';
import { closePageMenu, menuPlace, nextEnabled, openPageMenu, pageMenu } from '../src/page-menu.js';
import { keepClipboardWithoutSelection, selectedPageText } from '../src/page-copy.js';

describe('where the menu opens', () => {
  const view = { width: 1000, height: 600 };
  const size = { width: 120, height: 60 };
  it.each([
    ['below and right of the pointer', { x: 100, y: 100 }, { left: 100, top: 100 }],
    ['left of the pointer at the right edge', { x: 950, y: 100 }, { left: 830, top: 100 }],
    ['above the pointer at the bottom edge', { x: 100, y: 580 }, { left: 100, top: 520 }],
    ['up and left in the corner', { x: 990, y: 590 }, { left: 870, top: 530 }],
    ['never off the top of a window shorter than the menu', { x: 10, y: 40 }, { left: 10, top: 0 }, { width: 1000, height: 50 }],
  ])('%s', (_, pointer, place, window = view) => {
    expect(menuPlace(pointer, size, window)).toEqual(place);
  });
});

describe('the keyboard in the menu', () => {
  const items = [{ enabled: false }, { enabled: true }, { enabled: false }, { enabled: true }];
  it.each([
    ['down from none takes the first enabled', -1, 1, 1],
    ['up from none takes the last enabled', -1, -1, 3],
    ['down skips a disabled item', 1, 1, 3],
    ['down from the last goes round to the first', 3, 1, 1],
    ['up from the first goes round to the last', 1, -1, 3],
  ])('%s', (_, from, step, expected) => {
    expect(nextEnabled(items, from, step)).toBe(expected);
  });

  it('finds nothing where nothing is enabled', () => {
    expect(nextEnabled([{ enabled: false }, { enabled: false }], -1, 1)).toBe(-1);
  });
});

let wrapper;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  closePageMenu();
  document.body.innerHTML = '';
  document.getSelection()?.removeAllRanges();
});

function mountMenu(locale = 'en-US') {
  wrapper = mount(PageMenu, { global: { plugins: [createCatalogue(locale)] }, attachTo: document.body });
}

function rightClick(element) {
  const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 30 });
  element.dispatchEvent(event);
  return event;
}

const key = (name, options = {}) => {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...options });
  document.activeElement.dispatchEvent(event);
  return event;
};

const shownItems = () => [...document.querySelectorAll('[data-menu-item]')].map((item) => ({ label: item.textContent.trim(), enabled: item.getAttribute('aria-disabled') !== 'true' }));

function selectText(element) {
  const range = document.createRange();
  range.selectNodeContents(element);
  document.getSelection().removeAllRanges();
  document.getSelection().addRange(range);
}

describe("the page's menu", () => {
  it('offers Copy over selected text, in the window\'s language, and nothing where nothing is selected', async () => {
    const outcomes = [];
    for (const [locale, selected] of [
      ['en-US', true],
      ['zh-CN', true],
      ['en-US', false],
    ]) {
      mountMenu(locale);
      const text = document.body.appendChild(document.createElement('p'));
      text.textContent = 'Check Progress';
      if (selected) selectText(text);
      const event = rightClick(text);
      await nextTick();
      outcomes.push({ locale, selected, engineMenu: !event.defaultPrevented, items: shownItems() });
      wrapper.unmount();
      wrapper = undefined;
      closePageMenu();
      document.getSelection().removeAllRanges();
    }
    expect(outcomes).toEqual([
      { locale: 'en-US', selected: true, engineMenu: false, items: [{ label: 'Copy', enabled: true }] },
      { locale: 'zh-CN', selected: true, engineMenu: false, items: [{ label: '复制', enabled: true }] },
      { locale: 'en-US', selected: false, engineMenu: false, items: [] },
    ]);
  });

  it("leaves a text field's menu to the engine, and a menu a log pane opened to the pane", async () => {
    mountMenu();
    const field = document.body.appendChild(document.createElement('input'));
    field.value = '15';
    field.select();
    expect(rightClick(field).defaultPrevented).toBe(false);
    await nextTick();
    expect(shownItems()).toEqual([]);

    const pane = document.body.appendChild(document.createElement('div'));
    pane.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      openPageMenu(event.clientX, event.clientY, [{ id: 'selectAll', label: 'buttons.selectAll', enabled: true, run: () => {} }]);
    });
    rightClick(pane);
    await nextTick();
    expect(shownItems()).toEqual([{ label: 'Select All', enabled: true }]);
  });

  it('is worked by the keyboard: down skips what is disabled, Enter runs the item and closes, Escape closes', async () => {
    mountMenu();
    const ran = [];
    const items = ['first', 'second', 'third'].map((id, i) => ({ id, label: 'buttons.copy', enabled: i !== 1, run: () => ran.push(id) }));
    openPageMenu(10, 10, items);
    await nextTick();
    const down = key('ArrowDown');
    key('ArrowDown');
    key('Enter');
    await nextTick();
    expect({ ran, open: pageMenu.open, keyTaken: down.defaultPrevented }).toEqual({ ran: ['third'], open: false, keyTaken: true });

    openPageMenu(10, 10, items);
    await nextTick();
    key('Escape');
    key('Enter');
    expect({ ran, open: pageMenu.open }).toEqual({ ran: ['third'], open: false });
  });

  it('runs an enabled item on a click, never a disabled one, and closes at a press elsewhere', async () => {
    mountMenu();
    const run = vi.fn();
    openPageMenu(10, 10, [
      { id: 'copy', label: 'buttons.copy', enabled: false, run },
      { id: 'selectAll', label: 'buttons.selectAll', enabled: true, run },
    ]);
    await nextTick();
    document.querySelector('[data-menu-item="copy"]').click();
    expect(run).not.toHaveBeenCalled();
    document.querySelector('[data-menu-item="selectAll"]').click();
    expect(run).toHaveBeenCalledTimes(1);

    openPageMenu(10, 10, [{ id: 'copy', label: 'buttons.copy', enabled: true, run }]);
    await nextTick();
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await nextTick();
    expect(shownItems()).toEqual([]);
  });
});

describe('Ctrl+C outside a log pane', () => {
  keepClipboardWithoutSelection(document);

  it.each([
    ['nothing selected', () => document.body, true],
    ['page text selected', () => {
      const text = document.body.appendChild(document.createElement('p'));
      text.textContent = 'Unchecked: 3';
      selectText(text);
      return document.body;
    }, false],
    ['a field with nothing selected in it', () => {
      const field = document.body.appendChild(document.createElement('input'));
      field.value = '15';
      field.focus();
      field.setSelectionRange(1, 1);
      return field;
    }, true],
    ['part of a field selected', () => {
      const field = document.body.appendChild(document.createElement('input'));
      field.value = '15';
      field.focus();
      field.setSelectionRange(0, 1);
      return field;
    }, false],
  ])('with %s, is kept from the engine: %s', (_, setUp, kept) => {
    const target = setUp();
    const event = new KeyboardEvent('keydown', { key: 'c', ctrlKey: true, bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(kept);
  });

  it('tells the text a copy would take', () => {
    const field = document.body.appendChild(document.createElement('input'));
    field.value = 'ann_2024';
    field.focus();
    field.setSelectionRange(4, 8);
    expect(selectedPageText(document)).toBe('2024');
  });
});
