// The real corvane window under Xvfb, driven through WebKitWebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, captureDisplay, imageSpread, Window, tempDir } from '../support/webdriver.mjs';

const corvane = process.env.CORVANE_EXE;
const screenshots = process.env.CORVANE_SCREENSHOT_DIR;
let display;
let window;
let home;

function userFolders(root) {
  return { HOME: root, APPDATA: path.join(root, 'roaming'), LOCALAPPDATA: path.join(root, 'local') };
}

function keepScreenshot(file) {
  if (screenshots) fs.copyFileSync(file, path.join(screenshots, path.basename(file)));
}

before(async () => {
  display = await startDisplay();
  home = tempDir();
  window = await Window.open({ corvane, display: display.display, env: userFolders(home) });
  await window.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
});

after(async () => {
  await window?.close();
  display?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the window shows the embedded page at its start size', async () => {
  assert.equal(await window.command('GET', '/url'), 'corvane://localhost/index.html');
  assert.equal(await window.command('GET', '/title'), 'Corvane');
  const rect = await window.command('GET', '/window/rect');
  assert.deepEqual([rect.width, rect.height], [1200, 800]);
  const page = path.join(home, 'page.png');
  await window.screenshot(page);
  keepScreenshot(page);
  assert.ok(imageSpread(page) > 0.02, 'the page screenshot is blank');
  const screen = path.join(home, 'display.png');
  captureDisplay(display.display, screen);
  keepScreenshot(screen);
});

test('the window cannot be made smaller than 1000 x 600', async () => {
  const rect = await window.command('POST', '/window/rect', { width: 640, height: 400 });
  assert.ok(rect.width >= 1000 && rect.height >= 600, JSON.stringify(rect));
  await window.command('POST', '/window/rect', { width: 1200, height: 800 });
});

test('a command invoked from the page is answered', async () => {
  const answer = await window.invoke('get_user_count');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const unknown = await window.invoke('no_such_command');
  assert.deepEqual(unknown, { ok: false, error: 'command no_such_command not found' });
});

test('a task answers later and its events reach the page', async () => {
  // Nothing answers on the debugging port, so the worker's check run fails fast after its log lines.
  const outcome = await window.run(
    `const events = [];
     const deliver = window.__corvaneEmit;
     window.__corvaneEmit = (name, payload) => { events.push(name); deliver(name, payload); };
     window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: 'run_checker',
         args: JSON.stringify({months: 6, delayMin: 0, delayMax: 0, batchSize: 50, restMinutes: 0})})
       .then((v) => done({ok: true, value: JSON.parse(v), events}), (e) => done({ok: false, error: e.message, events}));`,
  );
  assert.equal(outcome.ok, true, JSON.stringify(outcome));
  assert.equal(outcome.value.success, false);
  assert.ok(outcome.events.includes('checker-log'), JSON.stringify(outcome.events));
});

test('a database that cannot be opened ends the program before any window, in the current language', () => {
  const cases = [
    { language: 'en-US', text: 'Database error: ' },
    { language: 'zh-CN', text: '数据库错误: ' },
  ];
  for (const { language, text } of cases) {
    const root = tempDir();
    const folders = userFolders(root);
    // A folder where the database file should be.
    fs.mkdirSync(path.join(folders.APPDATA, 'Corvane', 'brantel.db'), { recursive: true });
    const languageFile = path.join(folders.LOCALAPPDATA, '.brantel', 'lang_config.json');
    fs.mkdirSync(path.dirname(languageFile), { recursive: true });
    fs.writeFileSync(
      languageFile,
      JSON.stringify({
        current_language: language,
        default_language: 'en-US',
        languages: { [language]: { name: language, backend_messages: { db_error: text.slice(0, -2) } } },
      }),
    );
    const run = spawnSync(corvane, [], { env: { ...process.env, ...folders, DISPLAY: display.display }, timeout: 30000 });
    fs.rmSync(root, { recursive: true, force: true });
    assert.notEqual(run.status, 0, language);
    assert.ok(run.stderr.toString().startsWith(text), `${language}: ${run.stderr}`);
  }
});
