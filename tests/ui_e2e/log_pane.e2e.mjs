// The log panes of the real corvane window as a person uses them: real pointer and keys
// through WebKitWebDriver, the clipboard read back from the X display. Lines reach the page
// through the shell's own event entry, as the worker's lines do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fillClipboard, readClipboard, startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { PageDriver, keys, moveTo, pointer } from './page_driver.mjs';
import { endWorld, stubSystemCommands, userEnvironment } from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const CONTROL_KEY = '\uE009';
const PANE = 'main .log-pane';
// A row of the pane, one per line shown; text runs may be split inside it.
const ROW_CLASS = 'whitespace-pre-wrap';

let display;
let window;
let page;
let scratch;

// What each tab's log holds, as sent.
const sent = { check: [], collect: [] };
const EVENT_OF_TAB = { check: 'checker-log', collect: 'collector-log' };

// Numbered lines as the worker writes them, so that any row tells which line it is.
const LINE_KINDS = [
  (i) => `Access user profile: https://x.com/user_${i}`,
  (i) => `User user_${i}: followers=120, following=80, inactive=False`,
  (i) => `Inactive: @user_${i}`,
  (i) => `Waiting 7 seconds before continue... (user_${i})`,
];
const lineNumber = (text) => Number(/user_(\d+)/.exec(text)?.[1] ?? -1);
const errorLine = (i) => `Failed to check user user_${i}: timeout`;
const longLine = (i) => `User user_${i}: bio ${'x'.repeat(2100)} #${i}`;

before(async () => {
  scratch = tempDir('corvane-log-pane-e2e-');
  display = await startDisplay();
  const env = userEnvironment(scratch, stubSystemCommands(scratch));
  window = await Window.open({ corvane, display: display.display, env });
  page = new PageDriver(window, process.env.CORVANE_SCREENSHOT_DIR);
  await window.command('POST', '/timeouts', { script: 600000 });
  await window.waitFor('the page', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  await page.resize(1200, 800);
});

after(() => endWorld({ window, display, scratch }));

const frames = () => window.run('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

// Sends lines as events in chunks, then waits until the pane shows the last one.
async function send(tab, lines) {
  for (let at = 0; at < lines.length; at += 5000) {
    await window.run(
      `for (const message of arguments[1]) window.__corvaneEmit(arguments[0], { message }); done(true);`,
      [EVENT_OF_TAB[tab], lines.slice(at, at + 5000)],
    );
  }
  sent[tab].push(...lines);
  await window.waitFor(
    'the last line sent in the pane',
    `const pane = document.querySelector(${JSON.stringify(PANE)}); const ROW = '.${ROW_CLASS}';
     return !!pane && [...pane.querySelectorAll(ROW)].some((row) => row.textContent.trim() === ${JSON.stringify(lines.at(-1))});`,
    120000,
  );
  await frames();
}

function linesFrom(start, count, special = {}) {
  return Array.from({ length: count }, (_, k) => {
    const i = start + k;
    return special[i] ? special[i](i) : LINE_KINDS[i % LINE_KINDS.length](i);
  });
}

// The rows of the pane now in its view, each with its line number and place on screen.
function rowsInView() {
  return page.script(
    `const pane = document.querySelector(${JSON.stringify(PANE)}); const ROW = '.${ROW_CLASS}';
     const view = pane.getBoundingClientRect();
     return [...pane.querySelectorAll(ROW)]
       .map((row) => ({ text: row.textContent.trim(), rect: row.getBoundingClientRect() }))
       .filter(({ rect }) => rect.height > 0 && rect.bottom > view.top && rect.top < view.bottom)
       .map(({ text, rect }) => ({ text, top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right }));`,
  );
}

const paneRect = () => page.script(`const r = document.querySelector(${JSON.stringify(PANE)}).getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };`);

// Scrolls the pane until the numbered line is the first one fully in view.
async function scrollToLine(number) {
  for (let tries = 0; tries < 30; tries += 1) {
    const moved = await page.script(
      `const pane = document.querySelector(${JSON.stringify(PANE)}); const ROW = '.${ROW_CLASS}';
       const top = pane.getBoundingClientRect().top + Number.parseFloat(getComputedStyle(pane).paddingTop);
       const rows = [...pane.querySelectorAll(ROW)];
       const number = (row) => Number(/user_(\\d+)/.exec(row.textContent)?.[1] ?? -1);
       const wanted = rows.find((row) => number(row) === arguments[0]);
       if (wanted) {
         const by = wanted.getBoundingClientRect().top - top;
         pane.scrollTop += by;
         return Math.abs(by) < 1;
       }
       const near = rows.find((row) => row.getBoundingClientRect().top >= top) ?? rows[0];
       pane.scrollTop += (arguments[0] - number(near)) * near.getBoundingClientRect().height;
       return false;`,
      [number],
    );
    await frames();
    if (moved) return;
  }
  throw new Error(`line ${number} never came to the top of the pane`);
}

async function rowOfLine(number) {
  const rows = await rowsInView();
  const row = rows.find((r) => lineNumber(r.text) === number);
  assert.ok(row, `line ${number} is in view`);
  return row;
}

// Ctrl+C, then the clipboard as the next program pasting it would get it.
async function copied() {
  await fillClipboard(display.display, 'nothing copied');
  await keys(window, CONTROL_KEY, 'c');
  await frames();
  return readClipboard(display.display).replace(/\n$/, '');
}

test('a line selected with the mouse stays selected, and is copied, when the next line arrives', async () => {
  await page.openTab('check');
  await send('check', linesFrom(0, 3000, { 1500: errorLine }));
  await scrollToLine(1495);
  const row = await rowOfLine(1500);
  const pane = await paneRect();
  await pointer(window, [moveTo(row.left + 1, (row.top + row.bottom) / 2), { type: 'pointerDown', button: 0 }, moveTo(pane.right - 20, (row.top + row.bottom) / 2, 200), { type: 'pointerUp', button: 0 }]);
  assert.equal(await copied(), errorLine(1500), 'the clipboard before the next line');

  await send('check', linesFrom(3000, 1));
  assert.equal(lineNumber((await rowsInView()).at(-1).text), 3000, 'the view follows the end');
  assert.equal(await copied(), errorLine(1500), 'the clipboard after the next line arrived');
});

test('a drag held below the pane scrolls it and selects exactly the lines from where it began to where it ends', async () => {
  await page.openTab('check');
  await scrollToLine(100);
  const start = await rowOfLine(100);
  const pane = await paneRect();
  await pointer(window, [moveTo(start.left + 1, (start.top + start.bottom) / 2), { type: 'pointerDown', button: 0 }, moveTo(start.left + 40, pane.bottom + 6, 300)]);
  // Held there, the pane scrolls by itself until line 400 comes into view. It passes a view's
  // height in half a second, which a busy machine may take between two looks, so a line past
  // 400 in view counts too.
  await window.waitFor(
    'line 400 or a later one in view while the drag is held below the pane',
    `const pane = document.querySelector(${JSON.stringify(PANE)}); const ROW = '.${ROW_CLASS}';
     const view = pane.getBoundingClientRect();
     return [...pane.querySelectorAll(ROW)].some((row) => {
       const r = row.getBoundingClientRect();
       const number = Number(/user_(\\d+)/.exec(row.textContent)?.[1] ?? -1);
       return number >= 400 && r.top >= view.top && r.bottom <= view.bottom - r.height * 2;
     });`,
    60000,
  );
  // Back inside the pane the scrolling stops; on a busy machine it may have gone on past line 400 by then,
  // so the drag ends on whatever line lies under the pointer.
  const endY = pane.bottom - 2.5 * (start.bottom - start.top);
  await pointer(window, [moveTo(pane.right - 20, endY, 20), { type: 'pointerUp', button: 0 }]);
  await window.command('DELETE', '/actions');
  await frames();
  const released = await page.script(
    `const row = document.elementFromPoint(arguments[0], arguments[1])?.closest('.${ROW_CLASS}'); return row ? row.textContent.trim() : '';`,
    [Math.round(pane.right - 20), Math.round(endY)],
  );
  const last = lineNumber(released);
  assert.ok(last >= 380, `the drag ended on line ${last}`);
  const expected = sent.check.slice(100, last + 1).join('\n');
  const got = await copied();
  assert.equal(got.split('\n')[0], sent.check[100], 'the first line copied is the one where the drag began');
  assert.equal(got.split('\n').length, last - 100 + 1, 'as many lines as the drag passed over');
  assert.equal(got, expected);
});

test('Ctrl+A and Ctrl+C in a 65,000-line log copy every line, in order, and nothing else', async () => {
  await page.openTab('check');
  const special = {};
  for (let i = sent.check.length; i < 65000; i += 997) special[i] = errorLine;
  await send('check', linesFrom(sent.check.length, 65000 - sent.check.length, special));
  const row = (await rowsInView()).at(-2);
  await pointer(window, [moveTo(row.left + 5, (row.top + row.bottom) / 2), { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]);
  await keys(window, CONTROL_KEY, 'a');
  await frames();
  const got = await copied();
  const lines = got.split('\n');
  assert.equal(lines.length, 65000, 'lines copied');
  assert.equal(lines[0], sent.check[0]);
  assert.equal(lines.at(-1), sent.check.at(-1));
  assert.ok(lines.includes(errorLine(1500)), 'the error line selected earlier is among them');
  assert.ok(got === sent.check.join('\n'), 'every line copied in order');
});

// Scrolls the pane up by the step until its top, and answers how far a line in view moved on screen each time.
function scrollUpSteps(step, count) {
  return window.run(
    `const pane = document.querySelector(${JSON.stringify(PANE)});
     const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
     const rowAt = (y) => document.elementFromPoint(pane.getBoundingClientRect().left + 30, y)?.closest('.${ROW_CLASS}');
     (async () => {
       const moves = [];
       for (let i = 0; i < arguments[1] && pane.scrollTop > 0; i += 1) {
         const view = pane.getBoundingClientRect();
         const row = rowAt((view.top + view.bottom) / 2);
         const text = row.textContent;
         const top = row.getBoundingClientRect().top;
         const scrollTop = pane.scrollTop;
         pane.scrollTop += arguments[0];
         await frame();
         const again = [...pane.querySelectorAll('.${ROW_CLASS}')].find((r) => r.textContent === text);
         moves.push({ wanted: Math.min(-arguments[0], scrollTop), moved: again ? again.getBoundingClientRect().top - top : null, line: text.slice(0, 40) });
       }
       done(moves);
     })();`,
    [step, count],
  );
}

test('scrolling back moves the lines by the scroll alone, past a long wrapped line and after a tab switch', async () => {
  await page.openTab('collect');
  await send('collect', linesFrom(0, 400, { 200: longLine }));
  const wrong = {};
  for (const when of ['as the lines came', 'after a tab switch']) {
    if (when === 'after a tab switch') {
      await page.openTab('users');
      await page.openTab('collect');
      await frames();
    }
    const moves = await scrollUpSteps(-200, 100);
    assert.ok(moves.length >= 30, `${when}: ${moves.length} steps to the top`);
    wrong[when] = moves.filter(({ wanted, moved }) => moved === null || Math.abs(moved - wanted) >= 1);
  }
  assert.deepEqual(wrong, { 'as the lines came': [], 'after a tab switch': [] }, 'steps where the lines moved by other than the scroll');
});

test('after a resize in the middle of a log, one scroll to the end shows its last line', async () => {
  await page.openTab('collect');
  const wrapped = {};
  for (let i = 400; i < 500; i += 7) wrapped[i] = (n) => `User user_${n}: bio ${'y'.repeat(300)}`;
  await send('collect', linesFrom(400, 100, wrapped));
  await page.script(`const pane = document.querySelector(${JSON.stringify(PANE)}); pane.scrollTop = pane.scrollHeight / 2;`);
  await frames();
  await page.resize(1000, 600);
  await frames();
  await page.script(`const pane = document.querySelector(${JSON.stringify(PANE)}); pane.scrollTop = pane.scrollHeight;`);
  await frames();
  await frames();
  const rows = await rowsInView();
  const view = await paneRect();
  assert.equal(lineNumber(rows.at(-1).text), 499, 'the last line in view');
  assert.ok(rows.at(-1).bottom <= view.bottom, `the last line ends at ${rows.at(-1).bottom}, the pane at ${view.bottom}`);
  await page.resize(1200, 800);
});
