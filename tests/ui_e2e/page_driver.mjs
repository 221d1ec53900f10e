// What a person does in the window, through WebDriver's real clicks and keys.
import fs from 'node:fs';
import path from 'node:path';
import { imageSpread } from '../support/webdriver.mjs';
import { waitUntil } from './world.mjs';

const TAB_KEY = '\uE004';
const BACKSPACE_KEY = '\uE003';
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class PageDriver {
  constructor(window, screenshotFolder) {
    this.window = window;
    this.screenshotFolder = screenshotFolder;
  }

  async find(using, value) {
    const element = await this.window.command('POST', '/element', { using, value });
    return Object.values(element)[0];
  }

  // Drop-downs and dialogs fade in: an element may need a moment before it takes a click.
  async clickFound(using, value) {
    await waitUntil(`a click on ${value}`, async () => {
      const id = await this.find(using, value);
      await this.window.command('POST', `/element/${id}/click`, {});
      return true;
    }, 5000);
  }

  click(css) {
    return this.clickFound('css selector', css);
  }

  // Clicks the first element that shows exactly this text among those that match the XPath.
  clickText(text, within = '//*') {
    return this.clickFound('xpath', `${within}[normalize-space()=${JSON.stringify(text)}]`);
  }

  // Two presses of the real mouse button in quick succession, as a user's double-click.
  async doubleClick(css) {
    const id = await this.find('css selector', css);
    const press = [
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ];
    await this.window.command('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', origin: { [ELEMENT_KEY]: id }, x: 0, y: 0 }, ...press, ...press],
        },
      ],
    });
    await this.window.command('DELETE', '/actions');
  }

  // Clearing alone may not tell the page; typed keys always do, so an empty text is typed away.
  async type(css, text, { thenTab = false } = {}) {
    const id = await this.find('css selector', css);
    await this.window.command('POST', `/element/${id}/clear`, {});
    const keys = (text === '' ? `x${BACKSPACE_KEY}` : text) + (thenTab ? TAB_KEY : '');
    await this.window.command('POST', `/element/${id}/value`, { text: keys });
  }

  async pressEnter(css) {
    const id = await this.find('css selector', css);
    await this.window.command('POST', `/element/${id}/value`, { text: '\uE007' });
  }

  script(body, args = []) {
    return this.window.command('POST', '/execute/sync', { script: body, args });
  }

  text(css) {
    return this.script('return document.querySelector(arguments[0])?.innerText ?? null', [css]);
  }

  // The lines the open tab's log pane shows, blank ones left out.
  async logLines() {
    const text = (await this.text('main .log-pane')) ?? '';
    return text
      .split('\n')
      .map((line) => line.trim())
      .filter(Boolean);
  }

  texts(css) {
    return this.script('return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())', [css]);
  }

  // Waits until the element's text passes the test; answers that text.
  waitForText(what, css, accept, timeoutMs = 30000) {
    return this.window.waitFor(
      what,
      `const text = document.querySelector(${JSON.stringify(css)})?.innerText;
       return text !== undefined && (${accept.toString()})(text) ? text : null;`,
      timeoutMs,
    );
  }

  waitForToast(message, timeoutMs = 30000) {
    return this.window.waitFor(
      `the notice "${message}"`,
      `return [...document.querySelectorAll('[data-toast-type]')].some((toast) => toast.innerText.includes(${JSON.stringify(message)}));`,
      timeoutMs,
    );
  }

  async openTab(id) {
    await this.click(`[data-tab="${id}"]`);
    await this.window.waitFor(`the ${id} tab`, `return !!document.querySelector('[data-tab="${id}"][aria-current="page"]');`);
  }

  // The window's own size, so the page is laid out as a user with that window sees it.
  async resize(width, height) {
    await this.window.command('POST', '/window/rect', { width, height });
    await this.window.waitFor(
      `a ${width}x${height} window`,
      `return window.innerWidth === ${width} && window.innerHeight === ${height};`,
    );
  }

  async reload() {
    await this.window.command('POST', '/refresh', {});
    await this.window.waitFor('the page after a reload', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  }

  // Keeps a screenshot of the window when a folder is given, and answers whether it shows anything.
  async screenshot(name, scratchFolder) {
    const file = path.join(scratchFolder, `${name}.png`);
    // Two frames, so that the picture shows what the page holds now.
    await this.window.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
    await this.window.screenshot(file);
    if (this.screenshotFolder) fs.copyFileSync(file, path.join(this.screenshotFolder, `${name}.png`));
    return imageSpread(file);
  }
}

// The real pointer: one chain of WebDriver pointer actions.
export function pointer(window, actions) {
  return window.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
  });
}

export const moveTo = (x, y, duration = 50) => ({ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration });

// A press and release of one button where the pointer is: 0 the main button, 2 the menu button.
export const press = (button = 0) => [
  { type: 'pointerDown', button },
  { type: 'pointerUp', button },
];

// Keys held down in order, then let go in the reverse order, as a person presses Ctrl+C.
export async function keys(window, ...pressed) {
  const down = pressed.map((value) => ({ type: 'keyDown', value }));
  const up = [...pressed].reverse().map((value) => ({ type: 'keyUp', value }));
  await window.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}
