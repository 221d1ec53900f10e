// Copying from the real corvane window as a person does it: drags, clicks and Ctrl+C through
// WebKitWebDriver's pointer and keys; the context menu with the display's own pointer and keys
// (x_input.py), as only those reach a menu that GTK pops up; the clipboard read back from the X
// display, where another program's text stands before each copy. Check runs come from a stub worker
// (run_end_worker.mjs); something listens on the fixed debugging port, so that the page takes
// Chrome for running and enables Start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fillClipboard, readClipboard, startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { PageDriver, keys, moveTo, pointer, press } from './page_driver.mjs';
import { appWithStubWorker, holdDebugPort, stubSystemCommands, userEnvironment, waitUntil } from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const CONTROL_KEY = '\uE009';
const PANE = 'main .log-pane';
const ROW = '.whitespace-pre-wrap';
const MENU = '[data-page-menu]';
const OTHER_PROGRAM = 'text another program put on the clipboard';

let display;
let window;
let page;
let scratch;
let app;
let portHolder;

const accounts = Array.from({ length: 10 }, (_, i) => `acct_${i + 1}`);
const lines = Array.from({ length: 400 }, (_, i) => `Access user profile: https://x.com/user_${i}`);

// The display's own pointer and keys, at a point of the page.
function hand(...steps) {
  execFileSync('python3', [path.join(import.meta.dirname, 'x_input.py'), ...steps.map(String)], {
    env: { ...process.env, DISPLAY: display.display },
  });
}

async function rightClick(x, y) {
  const { x: left, y: top } = await window.command('GET', '/window/rect');
  hand('move', Math.round(left + x), Math.round(top + y), 'click', 3);
}

async function leftClick(x, y) {
  const { x: left, y: top } = await window.command('GET', '/window/rect');
  hand('move', Math.round(left + x), Math.round(top + y), 'click', 1);
}

const plan = (fields) => fs.writeFileSync(path.join(app, 'plan.json'), JSON.stringify(fields));
const frames = () => window.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

before(async () => {
  scratch = tempDir('corvane-context-menu-e2e-');
  app = appWithStubWorker(corvane, scratch, 'run_end_worker.mjs');
  portHolder = await holdDebugPort();
  display = await startDisplay();
  const env = userEnvironment(scratch, stubSystemCommands(scratch));
  window = await Window.open({ corvane: path.join(app, 'corvane'), display: display.display, env });
  page = new PageDriver(window, process.env.CORVANE_SCREENSHOT_DIR);
  await window.waitFor('the page', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  await page.resize(1200, 800);
  plan({ accounts });
  const collected = await window.invoke('run_collector', {});
  assert.equal(collected.ok, true, JSON.stringify(collected));
  await page.reload();
  await page.openTab('check');
  // The page hears events once its start-up is done; progress shows that without a log line.
  await waitUntil('the page to hear events', async () => {
    await page.script(`window.__corvaneEmit('checker-progress', { current: 1, total: 1 });`);
    return (await page.text('[data-test="check-progress"]'))?.trim() === '1 / 1';
  });
});

after(async () => {
  await window?.close();
  display?.stop();
  portHolder?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// The check log holds the test's lines, as the worker's lines reach it.
async function showLines() {
  await window.run(`for (const message of arguments[0]) window.__corvaneEmit('checker-log', { message }); done(true);`, [lines]);
  await window.waitFor(
    'the last line in the pane',
    `return [...document.querySelectorAll('${PANE} ${ROW}')].some((row) => row.textContent.trim() === ${JSON.stringify(lines.at(-1))});`,
  );
  await frames();
}

// The place on screen of the pane's rows now in its view, by their text.
function rowsInView() {
  return page.script(
    `const pane = document.querySelector('${PANE}');
     const view = pane.getBoundingClientRect();
     return [...pane.querySelectorAll('${ROW}')]
       .map((row) => ({ text: row.textContent.trim(), rect: row.getBoundingClientRect() }))
       .filter(({ rect }) => rect.height > 0 && rect.top >= view.top && rect.bottom <= view.bottom)
       .map(({ text, rect }) => ({ text, top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right, y: (rect.top + rect.bottom) / 2 }));`,
  );
}

const rectOf = (css) =>
  page.script(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`, [css]);

// A drag from the start of one row of the view to the end of another; answers the rows' texts.
async function dragOver(first, last) {
  const rows = await rowsInView();
  const [from, to] = [rows.at(first), rows.at(last)];
  const pane = await rectOf(PANE);
  await pointer(window, [moveTo(from.left + 1, from.y), { type: 'pointerDown', button: 0 }, moveTo(pane.right - 20, to.y, 200), { type: 'pointerUp', button: 0 }]);
  return rows.slice(rows.indexOf(from), rows.indexOf(to) + 1).map((row) => row.text);
}

// The clipboard once a copy has reached it: what it holds when it changes, or as it stands after a bound.
function clipboardAfterCopy() {
  return waitUntil('a copy', () => {
    const text = readClipboard(display.display);
    return text !== OTHER_PROGRAM ? text : null;
  }, 20000).catch(() => readClipboard(display.display));
}

// The clipboard after every message the page sent before now has reached corvane, a copy among them.
async function clipboardNow() {
  await frames();
  await window.invoke('get_user_count');
  return readClipboard(display.display);
}

// The page's own menu, its items as shown, once it is open.
function openMenu() {
  return window
    .waitFor(
      "the page's menu",
      `const menu = document.querySelector('${MENU}');
       return menu && menu.getBoundingClientRect().height > 0
         ? [...menu.querySelectorAll('[data-menu-item]')].map((item) => ({ id: item.dataset.menuItem, label: item.textContent.trim(), enabled: item.getAttribute('aria-disabled') !== 'true' }))
         : null;`,
      5000,
    )
    .catch(() => null);
}

async function chooseFromMenu(id) {
  const item = await rectOf(`${MENU} [data-menu-item="${id}"]`);
  await leftClick(item.left + 10, (item.top + item.bottom) / 2);
}

const closeAnyMenu = async () => {
  hand('key', 'Escape');
  await frames();
};

test("the log pane's menu copies its selection: a line, a three-line drag, the whole log of Ctrl+A", async () => {
  await showLines();
  const cases = [
    { name: 'a line', select: async () => (await dragOver(-4, -4)).join('\n') },
    { name: 'three lines dragged', select: async () => (await dragOver(-8, -6)).join('\n') },
    {
      name: 'Ctrl+A',
      select: async () => {
        const row = (await rowsInView()).at(-3);
        await pointer(window, [moveTo(row.left + 5, row.y), ...press(0)]);
        await keys(window, CONTROL_KEY, 'a');
        return lines.join('\n');
      },
    },
  ];
  const outcomes = [];
  for (const { name, select } of cases) {
    const selected = await select();
    await fillClipboard(display.display, OTHER_PROGRAM);
    const row = (await rowsInView()).at(-4);
    await rightClick(row.left + 30, row.y);
    const menu = await openMenu();
    const copy = menu?.find((item) => item.id === 'copy');
    if (copy?.enabled) await chooseFromMenu('copy');
    else await closeAnyMenu();
    outcomes.push({ name, menu: menu?.map((item) => item.label) ?? 'no menu of the page', copied: copy?.enabled ? (await clipboardAfterCopy()).replace(/\n$/, '') === selected : false });
  }
  assert.deepEqual(outcomes, cases.map(({ name }) => ({ name, menu: ['Copy', 'Select All'], copied: true })));
});

test('what is highlighted is what Ctrl+C copies: a click elsewhere clears the highlight and copies nothing', async () => {
  const selected = await dragOver(-3, -3);
  const highlighted = () => page.script(`return [...document.querySelectorAll('${PANE} .log-selected')].map((span) => span.textContent).join('\\n');`);
  assert.equal(await highlighted(), selected[0], 'the drag highlights its line');
  await fillClipboard(display.display, OTHER_PROGRAM);
  // A blank part of the Check Progress panel, right of its heading.
  const progress = await rectOf('[data-test="check-percent"]');
  await pointer(window, [moveTo(progress.left + 40, progress.bottom + 6), ...press(0)]);
  await frames();
  const afterClick = await highlighted();
  await keys(window, CONTROL_KEY, 'c');
  assert.deepEqual({ highlighted: afterClick, clipboard: await clipboardNow() }, { highlighted: '', clipboard: OTHER_PROGRAM });
});

test("Ctrl+C with nothing selected leaves another program's text on the clipboard", async () => {
  const places = [
    { name: 'a blank part of the page', css: '[data-test="check-percent"]', dx: 40, dy: 0 },
    { name: 'a number field', css: '[data-test="check-delay-min"] input', dx: 2, dy: 0 },
    { name: 'the log pane, clicked where its lines end', css: PANE, dx: 0, dy: 0, atLastRow: true },
  ];
  const kept = {};
  for (const { name, css, dx, atLastRow } of places) {
    const rect = await rectOf(css);
    let [x, y] = [rect.left + dx + 4, (rect.top + rect.bottom) / 2];
    if (atLastRow) [x, y] = [rect.right - 30, (await rowsInView()).at(-1).y];
    await pointer(window, [moveTo(x, y), ...press(0)]);
    await frames();
    await fillClipboard(display.display, OTHER_PROGRAM);
    await keys(window, CONTROL_KEY, 'c');
    kept[name] = await clipboardNow();
  }
  assert.deepEqual(kept, Object.fromEntries(places.map(({ name }) => [name, OTHER_PROGRAM])));
});

// Which menu is open: the page's own is in the page; one of GTK's takes the keyboard from the page.
function menuShown() {
  return waitUntil(
    'a menu',
    () => page.script(`return document.querySelector('${MENU}') ? 'page' : document.hasFocus() ? null : 'engine';`),
    3000,
  ).catch(() => 'none');
}

// Whether the page was loaded anew: watched long enough for a reload asked for to have begun.
async function reloaded() {
  return waitUntil(
    'a reload',
    async () => !(await page.script('return window.__sameDocument === true;').catch(() => false)),
    1500,
  ).catch(() => false);
}

test('no item of any menu in the window reloads the page during a run, and Stop stays', async () => {
  plan({ run: 'long', accounts: accounts.slice(0, 3), burst: 1, quietMs: 600000 });
  await page.click('[data-test="check-start"]');
  await window.waitFor('the run under way', `return !!document.querySelector('[data-test="check-stop"]');`);
  await showLines();
  await page.script('window.__sameDocument = true;');
  // The menu each place shows: the page's own, the engine's editing menu, or none where nothing is to be had.
  const places = [
    { name: 'a selected log line', at: async () => (await rowsInView()).at(-2), select: () => dragOver(-2, -2), menu: 'page' },
    { name: 'the log pane', at: async () => (await rowsInView()).at(-2), menu: 'page' },
    { name: 'a blank part of the page', at: async () => rectOf('[data-test="check-percent"]'), menu: 'none' },
    { name: 'a number field', at: async () => rectOf('[data-test="check-delay-min"] input'), menu: 'engine' },
  ];
  const chosen = [];
  let loadedAnew = false;
  for (const { name, at, select } of places) {
    // Each item in turn, by the keyboard as a person picks from a menu: one, two, ... places down.
    for (let item = 1; item <= 4 && !loadedAnew; item += 1) {
      if (select) await select();
      const spot = await at();
      await rightClick(spot.left + 8, (spot.top + spot.bottom) / 2);
      await frames();
      const menu = await menuShown();
      hand(...Array(item).fill(['key', 'Down']).flat(), 'key', 'Return');
      loadedAnew = await reloaded();
      const stop = await page.script(`return !!document.querySelector('[data-test="check-stop"]');`).catch(() => false);
      chosen.push({ place: name, item, menu, loadedAnew, stop });
      await closeAnyMenu();
    }
  }
  const expected = places.flatMap(({ name, menu }) =>
    [1, 2, 3, 4].map((item) => ({ place: name, item, menu, loadedAnew: false, stop: true })),
  );
  assert.deepEqual(chosen, expected.slice(0, chosen.length), 'each item chosen: whether the page was loaded anew, and Stop shown after');
  assert.equal(chosen.length, expected.length, 'items chosen');
  if (!loadedAnew) await page.click('[data-test="check-stop"]');
});
