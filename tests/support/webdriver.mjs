// Drives the real corvane window: an Xvfb display of our own, WebKitWebDriver on a
// free port, and one automation session whose browser binary is corvane.
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch {
      // not ready yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let output = '';
  xvfb.stdio[3].on('data', (chunk) => (output += chunk));
  const display = await waitFor('the X display', () => (output.includes('\n') ? `:${output.trim()}` : null));
  return { display, stop: () => xvfb.kill('SIGKILL') };
}

// Takes a screenshot of the whole display, for a look at the real window frame and all.
export function captureDisplay(display, file) {
  execFileSync('sh', ['-c', 'xwd -root -silent | convert xwd:- "$0"', file], { env: { ...process.env, DISPLAY: display } });
}

// Standard deviation of the picture's intensity, 0 for a blank one.
export function imageSpread(file) {
  return Number(execFileSync('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:standard_deviation]', 'info:']).toString());
}

// WebKitWebDriver hands corvane an inspector port that was free a moment before; on a busy
// machine another process may take it first, and the session then never comes.
const INSPECTOR_PORT_TAKEN = 'Failed to start remote inspector server';
const SESSION_ATTEMPTS = 3;
const SESSION_TIMEOUT_MS = 120000;

export class Window {
  static async open(options) {
    for (let attempt = 1; ; attempt++) {
      const opened = await Window.#tryOpen(options);
      if (opened.window) return opened.window;
      if (attempt === SESSION_ATTEMPTS) throw new Error(opened.error);
      process.stderr.write(`corvane window, attempt ${attempt}: ${opened.error}; trying again\n`);
    }
  }

  static async #tryOpen({ corvane, env = {}, display }) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...env, DISPLAY: display, CORVANE_AUTOMATION: '1' },
      stdio: ['ignore', 'ignore', 'pipe'],
      // A group of its own: ending it also ends the corvane it started.
      detached: true,
    });
    const gaveUp = new AbortController();
    let failure = null;
    const giveUp = (why) => {
      failure ??= why;
      gaveUp.abort();
    };
    driver.stderr.on('data', (chunk) => {
      process.stderr.write(chunk);
      if (chunk.toString().includes(INSPECTOR_PORT_TAKEN)) giveUp('its inspector port was taken');
    });
    driver.on('exit', () => giveUp('WebKitWebDriver ended'));
    const deadline = setTimeout(() => giveUp(`no session within ${SESSION_TIMEOUT_MS / 1000} s`), SESSION_TIMEOUT_MS);
    const base = `http://127.0.0.1:${port}`;
    try {
      await waitFor('WebKitWebDriver', async () => {
        if (failure) return true;
        return (await fetch(`${base}/status`, { signal: gaveUp.signal })).ok;
      });
      const created = await (
        await fetch(`${base}/session`, {
          method: 'POST',
          signal: gaveUp.signal,
          body: JSON.stringify({
            capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: corvane, args: [] } } },
          }),
        })
      ).json();
      if (created.value?.sessionId) return { window: new Window(driver, `${base}/session/${created.value.sessionId}`) };
      failure ??= `no session: ${JSON.stringify(created)}`;
    } catch (error) {
      failure ??= error.message;
    } finally {
      clearTimeout(deadline);
    }
    try {
      process.kill(-driver.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    return { error: failure };
  }

  constructor(driver, session) {
    this.driver = driver;
    this.session = session;
  }

  async command(method, route, body) {
    const response = await fetch(`${this.session}${route}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) throw new Error(`${route}: ${reply.value?.error} ${reply.value?.message}`);
    return reply.value;
  }

  // Runs an async page script; it ends by calling done(value).
  run(script, args = []) {
    return this.command('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; ${script}`,
      args,
    });
  }

  // Invokes a command through the page's bridge channel: {ok, value} or {ok: false, error}.
  invoke(name, args = {}) {
    return this.run(
      `window.webkit.messageHandlers.corvane.postMessage({kind: 'invoke', name: arguments[0], args: JSON.stringify(arguments[1])})
         .then((v) => done({ ok: true, value: JSON.parse(v) }), (e) => done({ ok: false, error: e.message }));`,
      [name, args],
    );
  }

  async screenshot(file) {
    const data = await this.command('GET', '/screenshot');
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async waitFor(what, script, timeoutMs = 30000) {
    return waitFor(what, async () => this.command('POST', '/execute/sync', { script, args: [] }), timeoutMs);
  }

  async close() {
    try {
      await fetch(this.session, { method: 'DELETE' });
    } finally {
      try {
        process.kill(-this.driver.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

export function tempDir(prefix = 'corvane-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The display's clipboard as the next program pasting it would get it; '' when it holds no text.
export function readClipboard(display) {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], {
      env: { ...process.env, DISPLAY: display },
      maxBuffer: 256 * 1024 * 1024,
      timeout: 60000,
    }).toString();
  } catch {
    return '';
  }
}

// Another program's text on the display's clipboard, held by xclip until something else takes it.
// xclip takes the clipboard in a child it leaves behind, at times only after it returned: a copy
// made meanwhile would be overwritten by it, so this waits until the text is there.
export async function fillClipboard(display, text) {
  execFileSync('xclip', ['-i', '-selection', 'clipboard'], {
    env: { ...process.env, DISPLAY: display },
    input: text,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  await waitFor('the clipboard to hold the text put there', () => readClipboard(display) === text, 20000);
}
