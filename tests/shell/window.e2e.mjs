// The real corvane window under Xvfb, driven through WebKitWebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, captureDisplay, imageSpread, Window, tempDir } from '../support/webdriver.mjs';
import { childPids, processGone, processName } from '../ui_e2e/world.mjs';

const corvane = process.env.CORVANE_EXE;
const screenshots = process.env.CORVANE_SCREENSHOT_DIR;
let display;
let window;
let home;
let opened;

function userFolders(root) {
  return { HOME: root, APPDATA: path.join(root, 'roaming'), LOCALAPPDATA: path.join(root, 'local') };
}

function keepScreenshot(file) {
  if (screenshots) fs.copyFileSync(file, path.join(screenshots, path.basename(file)));
}

before(async () => {
  display = await startDisplay();
  home = tempDir();
  // The desktop's URL opener, stubbed: it notes each address it is handed.
  opened = path.join(home, 'opened.txt');
  fs.mkdirSync(path.join(home, 'bin'));
  fs.writeFileSync(path.join(home, 'bin', 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
  const env = { ...userFolders(home), PATH: `${path.join(home, 'bin')}:${process.env.PATH}` };
  window = await Window.open({ corvane, display: display.display, env });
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

test('arguments nested too deep are refused and the bridge keeps answering', async () => {
  const answer = await window.run(
    `const deep = '{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
     window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: 'get_user_count', args: deep})
       .then((v) => done({ok: true, value: v}), (e) => done({ok: false, error: e.message}));`,
  );
  assert.deepEqual(answer, { ok: false, error: 'invalid args for command get_user_count: nested deeper than 128 levels' });
  assert.equal((await window.invoke('get_user_count')).ok, true);
});

test('the window stays on the embedded page; a link the user follows opens in the browser', async () => {
  const page = 'corvane://localhost/index.html';
  await window.run(`location.href = 'https://example.com/scripted'; setTimeout(() => done(true), 1500);`);
  assert.equal(await window.command('GET', '/url'), page);

  await window.run(
    `const link = document.createElement('a');
     link.id = 'away'; link.href = 'https://example.com/followed'; link.textContent = 'away';
     link.style = 'position:fixed;top:0;left:0;z-index:99999;font-size:40px;background:white';
     document.body.appendChild(link); done(true);`,
  );
  const element = await window.command('POST', '/element', { using: 'css selector', value: '#away' });
  await window.command('POST', `/element/${Object.values(element)[0]}/click`, {});
  await until('the followed address to be opened', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('followed'));
  await window.run(`document.getElementById('away').remove(); done(true);`);
  assert.equal(await window.command('GET', '/url'), page);
  assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), ['https://example.com/followed']);
  assert.equal((await window.invoke('get_user_count')).ok, true);
});

test('a frame of another origin is kept out of the page and never reaches the bridge', async () => {
  const seen = await window.run(
    `const seen = [];
     window.addEventListener('message', (e) => seen.push(String(e.data)));
     const probe = "<script>window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: 'get_user_count', args: '{}'})" +
       ".then((v) => parent.postMessage('answered ' + v, '*'), (e) => parent.postMessage('refused ' + e.message, '*'));" +
       "parent.postMessage('loaded', '*');<\\/script>";
     const frame = document.createElement('iframe');
     frame.src = 'data:text/html,' + encodeURIComponent(probe);
     document.body.appendChild(frame);
     setTimeout(() => { frame.remove(); done(seen); }, 2000);`,
  );
  assert.deepEqual(seen, []);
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

function x11(program, args) {
  return spawnSync(program, args, { env: { ...process.env, DISPLAY: display.display } }).stdout.toString();
}

// The id of the top-level window that the process with this pid shows.
function windowOf(pid) {
  const ids = [...x11('xwininfo', ['-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+) "Corvane"/gm)].map((m) => m[1]);
  return ids.find((id) => x11('xprop', ['-id', id, '_NET_WM_PID']).includes(`= ${pid}`));
}

function viewable(id) {
  return x11('xwininfo', ['-id', id]).includes('Map State: IsViewable');
}

// Waits for the probe to answer something true, and answers it.
async function until(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A copy of corvane with, beside it where the lookup finds it, a worker stub that notes its own
// and its parent's pid and, asked to end, takes its time (a second unless told) to finish its
// account and notes that it did; corvane is started through a wrapper that notes its exit status.
function appWithWorkerStub(root, finishSeconds = 1) {
  const app = path.join(root, 'app');
  fs.mkdirSync(app);
  fs.copyFileSync(corvane, path.join(app, 'corvane'));
  fs.chmodSync(path.join(app, 'corvane'), 0o755);
  fs.writeFileSync(
    path.join(app, 'brantel'),
    `#!/bin/sh
dir=$(dirname "$0")
trap 'touch "$dir/worker.term"; sleep ${finishSeconds}; touch "$dir/worker.finished"; exit 0' TERM
echo $PPID > "$dir/corvane.pid"
echo $$ > "$dir/worker.pid.new" && mv "$dir/worker.pid.new" "$dir/worker.pid"
i=0
while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
`,
    { mode: 0o755 },
  );
  fs.writeFileSync(
    path.join(app, 'run-corvane'),
    `#!/bin/sh
dir=$(dirname "$0")
"$dir/corvane" "$@"
echo $? > "$dir/corvane.status.new" && mv "$dir/corvane.status.new" "$dir/corvane.status"
`,
    { mode: 0o755 },
  );
  return app;
}

// A window of its own data folder whose collect run has started the worker stub.
async function windowRunningTheStub(root, finishSeconds) {
  const app = appWithWorkerStub(root, finishSeconds);
  const own = await Window.open({ corvane: path.join(app, 'run-corvane'), display: display.display, env: userFolders(root) });
  await own.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
  await own.run(
    `window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: 'run_collector', args: '{}'}); done(true);`,
  );
  await until('the worker to start', () => fs.existsSync(path.join(app, 'worker.pid')));
  const workerPid = Number(fs.readFileSync(path.join(app, 'worker.pid'), 'utf8'));
  const corvanePid = Number(fs.readFileSync(path.join(app, 'corvane.pid'), 'utf8'));
  const shown = windowOf(corvanePid);
  assert.ok(shown && viewable(shown), 'the window is shown while the worker runs');
  return {
    own,
    workerPid,
    corvanePid,
    shown,
    termNoted: () => fs.existsSync(path.join(app, 'worker.term')),
    finishNoted: () => fs.existsSync(path.join(app, 'worker.finished')),
    exitStatus: async () => {
      const file = path.join(app, 'corvane.status');
      await until("corvane's exit status", () => fs.existsSync(file));
      return Number(fs.readFileSync(file, 'utf8'));
    },
  };
}

// Asked to stop, corvane closes as it does when its window is closed.
const CLOSINGS = [
  { name: 'closing the window', close: (run) => run.own.command('DELETE', '/window').catch(() => {}) },
  ...['SIGTERM', 'SIGHUP', 'SIGINT'].map((signal) => ({
    name: `${signal} to corvane`,
    close: (run) => process.kill(run.corvanePid, signal),
  })),
];

for (const closing of CLOSINGS) {
  test(`${closing.name} hides the window at once and ends the running worker before the program exits with 0`, async () => {
    const root = tempDir();
    let run;
    try {
      run = await windowRunningTheStub(root);
      closing.close(run);
      await until('the window to go', () => !viewable(run.shown));
      assert.ok(!processGone(run.workerPid), 'the window goes away before the worker has ended');
      await until('corvane to exit', () => processGone(run.corvanePid));
      assert.ok(run.termNoted(), 'the worker was asked to end');
      assert.ok(processGone(run.workerPid), 'the worker ended before corvane did');
      assert.equal(await run.exitStatus(), 0);
    } finally {
      await run?.own.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}

// An unfollow made on the site may take its worker a minute to record in a busy database.
test('every closing waits for a worker that takes longer than ten seconds to finish its account', async () => {
  const roots = CLOSINGS.map(() => tempDir());
  const runs = [];
  try {
    for (const root of roots) runs.push(await windowRunningTheStub(root, 12));
    CLOSINGS.forEach((closing, i) => closing.close(runs[i]));
    const ends = [];
    for (const [i, closing] of CLOSINGS.entries()) {
      ends.push({ closing: closing.name, status: await runs[i].exitStatus(), finished: runs[i].finishNoted() });
    }
    assert.deepEqual(
      ends,
      CLOSINGS.map((closing) => ({ closing: closing.name, status: 0, finished: true })),
    );
  } finally {
    for (const run of runs) await run.own.close();
    for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
  }
});

// Top-level windows from the top of the stack down, as xwininfo lists them.
function stacking() {
  return [...x11('xwininfo', ['-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
}

function above(upper, lower) {
  const order = stacking();
  return order.indexOf(upper) < order.indexOf(lower);
}

function sizeOf(id) {
  const info = x11('xwininfo', ['-id', id]);
  return [Number(info.match(/Width: (\d+)/)[1]), Number(info.match(/Height: (\d+)/)[1])];
}

// A language file that selects this language, in a local folder of its own.
function localFolderIn(language) {
  const local = tempDir();
  const file = path.join(local, '.brantel', 'lang_config.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(
    file,
    JSON.stringify({
      current_language: language,
      default_language: 'en-US',
      languages: { [language]: { name: language, backend_messages: {} } },
    }),
  );
  return local;
}

test('a second start on the same data folder opens no window, brings the first forward and exits 0', async () => {
  const firstPid = childPids(window.driver.pid).find((pid) => processName(pid) === 'corvane');
  const first = windowOf(firstPid);
  const otherRoot = tempDir();
  const other = await Window.open({ corvane, display: display.display, env: userFolders(otherRoot) });
  const locals = [];
  try {
    await other.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
    const otherWindow = windowOf(childPids(other.driver.pid).find((pid) => processName(pid) === 'corvane'));
    assert.ok(otherWindow && viewable(otherWindow), 'a corvane on another data folder shows its own window');
    await until('the other window over the first', () => above(otherWindow, first));

    const cases = [
      { name: 'English, with a display', language: 'en-US', display: true, text: 'Corvane is already running.' },
      { name: 'Chinese, with a display', language: 'zh-CN', display: true, text: 'Corvane 已在运行。' },
      { name: 'no display', language: 'en-US', display: false, text: 'Corvane is already running.' },
    ];
    for (const c of cases) {
      const local = localFolderIn(c.language);
      locals.push(local);
      const env = { ...process.env, ...userFolders(home), LOCALAPPDATA: local, DISPLAY: display.display };
      if (!c.display) delete env.DISPLAY;
      const second = spawn(corvane, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      second.stderr.on('data', (chunk) => (stderr += chunk));
      let status = null;
      second.on('exit', (code) => (status = code ?? -1));
      try {
        if (c.display) {
          const notice = await until(`${c.name}: the notice`, () => windowOf(second.pid));
          const [width, height] = sizeOf(notice);
          assert.ok(width < 1000 && height < 600, `${c.name}: a window of ${width} x ${height} is no notice`);
          if (c.language === 'en-US') await until('the first window brought forward', () => above(first, otherWindow));
          const shot = path.join(home, `already-running-${c.language}.png`);
          captureDisplay(display.display, shot);
          keepScreenshot(shot);
        }
        // With nobody to press OK, the notice closes by itself.
        await until(`${c.name}: the second start to exit`, () => status !== null);
        assert.equal(status, 0, c.name);
        assert.equal(stderr, `${c.text}\n`, c.name);
      } finally {
        if (status === null) second.kill('SIGKILL');
      }
    }
    assert.ok(viewable(first), 'the first window is still shown');
    assert.equal((await window.invoke('get_user_count')).ok, true, 'the first window still answers');
    assert.equal((await other.invoke('get_user_count')).ok, true);
  } finally {
    await other.close();
    fs.rmSync(otherRoot, { recursive: true, force: true });
    for (const local of locals) fs.rmSync(local, { recursive: true, force: true });
  }
});

test('a lock that cannot be taken for another reason than a holder leaves the program running', async () => {
  const root = tempDir();
  const folders = userFolders(root);
  // A folder where the lock file should be.
  fs.mkdirSync(path.join(folders.APPDATA, 'Corvane', '.corvane.lock'), { recursive: true });
  const started = spawn(corvane, [], { env: { ...process.env, ...folders, DISPLAY: display.display }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  started.stderr.on('data', (chunk) => (stderr += chunk));
  let status = null;
  started.on('exit', (code) => (status = code ?? -1));
  try {
    const shown = await until('the window', () => windowOf(started.pid));
    await until('the window to be shown', () => viewable(shown));
    assert.equal(
      stderr,
      'Corvane cannot make sure that it runs only once on its data folder: Is a directory (os error 21)\n',
    );
    process.kill(started.pid, 'SIGTERM');
    await until('corvane to exit', () => status !== null);
    assert.equal(status, 0);
  } finally {
    if (status === null) started.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
  }
});
