// The world around the real window: the fake site, a headless Chromium answering on the
// fixed debugging port, and stubs of the system commands the program may run. Every
// process here is started by the test and ended by its pid.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const xsite = path.resolve(import.meta.dirname, '..', 'xsite', 'server.py');
export const DEBUG_PORT = 9222;

export async function waitUntil(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch {
      // not there yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function endGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

export async function startFakeSite(folder, scenario) {
  fs.mkdirSync(folder, { recursive: true });
  const scenarioFile = path.join(folder, 'scenario.json');
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
  const server = spawn('python3', [xsite, '--scenario', scenarioFile, '--dir', folder], {
    stdio: ['ignore', 'ignore', 'inherit'],
    detached: true,
  });
  const portFile = path.join(folder, 'port');
  const port = await waitUntil('the fake site', () => Number(fs.readFileSync(portFile, 'utf8').trim()) || null);
  return {
    port,
    // Replaced whole and at once, as the site reads it anew at its next request.
    setScenario: (next) => {
      fs.writeFileSync(`${scenarioFile}.tmp`, JSON.stringify(next));
      fs.renameSync(`${scenarioFile}.tmp`, scenarioFile);
    },
    records: () =>
      fs
        .readFileSync(path.join(folder, 'records.jsonl'), 'utf8')
        .split('\n')
        .filter((line) => line.trim() !== '')
        .flatMap((line) => {
          try {
            return [JSON.parse(line)];
          } catch {
            return [];
          }
        }),
    stop: () => endGroup(server),
  };
}

async function debugPortAnswers() {
  const reply = await fetch(`http://127.0.0.1:${DEBUG_PORT}/json/version`);
  return reply.ok;
}

export async function startChromium(folder, sitePort) {
  if (await debugPortAnswers().catch(() => false)) {
    throw new Error(`something already answers on port ${DEBUG_PORT}`);
  }
  const site = `127.0.0.1:${sitePort}`;
  const browser = spawn(
    'chromium',
    [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--ignore-certificate-errors',
      `--user-data-dir=${path.join(folder, 'chromium-profile')}`,
      `--remote-debugging-port=${DEBUG_PORT}`,
      '--log-level=3',
      // Every other host fails to resolve: nothing leaves this machine.
      `--host-resolver-rules=MAP x.com ${site}, MAP twitter.com ${site}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'ignore'], detached: true },
  );
  await waitUntil('Chromium on the debugging port', debugPortAnswers);
  return { stop: () => endGroup(browser) };
}

// Commands the program runs by name (ending browsers, opening addresses) are
// recording stubs first on PATH, so that no test touches the machine's own processes.
export function stubSystemCommands(folder) {
  const bin = path.join(folder, 'bin');
  const calls = path.join(folder, 'system-commands.log');
  fs.mkdirSync(bin, { recursive: true });
  const stubbedCommands = ['pkill', 'xdg-open'];
  for (const name of stubbedCommands) {
    const stub = path.join(bin, name);
    fs.writeFileSync(stub, `#!/bin/sh\necho "${name} $*" >> "${calls}"\nexit 0\n`);
    fs.chmodSync(stub, 0o755);
  }
  return {
    path: `${bin}:${process.env.PATH}`,
    calls: () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// A user of their own for the program: home, data folders and the stubbed system commands.
export function userEnvironment(scratch, systemCommands) {
  return {
    HOME: scratch,
    APPDATA: path.join(scratch, 'roaming'),
    LOCALAPPDATA: path.join(scratch, 'local'),
    PATH: systemCommands.path,
  };
}

// Ends what a suite started, the window first so that it ends its worker, then the scratch folder.
export async function endWorld({ window, chromium, site, display, scratch }) {
  await window?.close();
  chromium?.stop();
  site?.stop();
  display?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

// The ids of the processes whose parent is this one.
export function childPids(pid) {
  return fs
    .readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((name) => {
      try {
        const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
      } catch {
        return false;
      }
    })
    .map(Number);
}

// The short name the process runs under, or null once it is gone.
export function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
}

// True once the process has ended, collected or not.
export function processGone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

// Something that answers on the fixed debugging port, so that the page takes Chrome for running.
export function holdDebugPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen(DEBUG_PORT, '127.0.0.1', () => resolve(server));
  });
}

// A copy of the corvane program with a stub worker script of this folder beside it, where the worker
// lookup finds it.
export function appWithStubWorker(corvane, root, workerScript) {
  const folder = path.join(root, 'app');
  fs.mkdirSync(folder);
  fs.copyFileSync(corvane, path.join(folder, 'corvane'));
  fs.chmodSync(path.join(folder, 'corvane'), 0o755);
  fs.copyFileSync(path.join(import.meta.dirname, workerScript), path.join(folder, workerScript));
  fs.writeFileSync(path.join(folder, 'brantel'), `#!/bin/sh\nexec node "$(dirname "$0")/${workerScript}" "$@"\n`, {
    mode: 0o755,
  });
  return folder;
}
