#!/usr/bin/env node
// The check log of the real window at 1,000 and at 65,000 lines, each figure against the
// 1,000-line one of the same run; and the idle window's CPU with the status dot's pulse
// against the same window without it.
//
// Usage: node bench/log_pane/run.mjs [build folder] [--flood LINES] [--cpu-seconds S]
//
// corvane runs under an Xvfb display of its own through WebKitWebDriver, with a stub worker
// beside it that prints a check run in the worker's own line formats. The log is filled to each
// size, its last LINES (1000) by a stub check run of the same accounts each time; then:
// - lines/s: that stub run's log lines, printed as fast as the worker can, from the first line
//   to reach the page to the last;
// - longest frame gap: the longest time without an animation frame during that run;
// - tab switch: from the click on the Check tab to the next frame that shows it (median of 5);
// - web process memory: PSS of the web process at rest, 3 s after the lines;
// - idle CPU: cores used by corvane and its web and network processes over a few seconds at
//   rest, with the status dot running (pulse) and stopped (no pulse);
// - cost per line: 300 lines more, each one a task of its own queued at once, as the shell's
//   evaluations would bring them one by one: the time until all are drawn, per line.
// Then, in a page loaded afresh, the Check tab with 5 and with 500 inactive candidates beside a
// 65,000-line log, each figure against the 5-candidate one of the same run:
// - tab switch, as above;
// - select all: from the click on Select All to the next frame that shows it (median of 5).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDisplay, tempDir, Window } from '../../tests/support/webdriver.mjs';
import { checkLogPayloads } from './check_lines.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const build = args.find((arg, i) => !arg.startsWith('--') && !args[i - 1]?.startsWith('--')) ?? 'build';
const FLOOD_LINES = option('--flood', 1000);
const CPU_SECONDS = option('--cpu-seconds', 5);
const SIZES = [1000, 65000];
const SETTLE_MS = 3000;
const COST_LINES = 300;
const CANDIDATE_COUNTS = [5, 500];
const CANDIDATE_LOG_LINES = 65000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(2)}x` : '-');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function children(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function descendants(pid) {
  const found = [];
  const frontier = [pid];
  while (frontier.length > 0) {
    for (const child of children(frontier.pop())) {
      found.push(child);
      frontier.push(child);
    }
  }
  return found;
}

const processName = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// corvane and the web and network processes it started, below WebKitWebDriver.
function windowProcesses(driverPid) {
  return descendants(driverPid).filter((pid) => /^(corvane|WebKit)/.test(processName(pid)));
}

function webProcess(driverPid) {
  const pid = windowProcesses(driverPid).find((p) => processName(p).startsWith('WebKitWebProces'));
  if (!pid) throw new Error('no web process found');
  return pid;
}

function pssMiB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+)/m.exec(text)[1]) / 1024;
}

const CLOCK_TICKS = 100;
function cpuTicks(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      total += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

async function cores(pids, seconds) {
  const before = cpuTicks(pids);
  const start = Date.now();
  await sleep(seconds * 1000);
  return (cpuTicks(pids) - before) / CLOCK_TICKS / ((Date.now() - start) / 1000);
}

function appFolder(root, corvane) {
  const app = path.join(root, 'app');
  fs.mkdirSync(app);
  fs.copyFileSync(corvane, path.join(app, 'corvane'));
  fs.chmodSync(path.join(app, 'corvane'), 0o755);
  fs.copyFileSync(path.join(here, 'check_lines.mjs'), path.join(app, 'check_lines.mjs'));
  fs.copyFileSync(path.join(here, 'stub_worker.mjs'), path.join(app, 'stub_worker.mjs'));
  fs.writeFileSync(path.join(app, 'brantel'), `#!/bin/sh\nexec node "$(dirname "$0")/stub_worker.mjs"\n`, { mode: 0o755 });
  return app;
}

// Page scripts. Each one runs in the page through WebDriver.
const FRAME = 'const frame = () => new Promise((r) => requestAnimationFrame(() => { document.body.offsetHeight; r(performance.now()); }));';

async function addLinesAtOnce(window, payloads) {
  await window.run(
    `${FRAME} for (const payload of arguments[0]) window.__corvaneEmit('checker-log', payload);
     frame().then(() => frame()).then(() => done(true));`,
    [payloads],
  );
}

// Lines one per task, all queued at once: the time until all of them are drawn, per line.
async function costPerLineMs(window, payloads) {
  return window.run(
    `${FRAME}
     const payloads = arguments[0];
     const channel = new MessageChannel();
     let received = 0;
     channel.port1.onmessage = () => {
       window.__corvaneEmit('checker-log', payloads[received]);
       received += 1;
       if (received === payloads.length) frame().then((end) => done((end - start) / received));
     };
     const start = performance.now();
     for (let i = 0; i < payloads.length; i += 1) channel.port2.postMessage(i);`,
    [payloads],
  );
}

async function tabSwitchMs(window) {
  const times = [];
  for (let i = 0; i < 5; i += 1) {
    await window.run(`document.querySelector('[data-tab="collect"]').click(); setTimeout(() => done(true), 300);`);
    await sleep(200);
    times.push(
      await window.run(
        `${FRAME}
         const start = performance.now();
         document.querySelector('[data-tab="check"]').click();
         frame().then((end) => done(end - start));`,
      ),
    );
  }
  return median(times);
}

async function selectAllMs(window) {
  const times = [];
  for (let i = 0; i < 5; i += 1) {
    await sleep(200);
    times.push(
      await window.run(
        `${FRAME}
         const start = performance.now();
         document.querySelector('[data-test="select-all"]').click();
         frame().then((end) => done(end - start));`,
      ),
    );
  }
  return median(times);
}

// A check result of an inactive account, as the worker's check line carries it.
const inactiveCheck = (index) => ({
  type: 'check',
  username: `quiet_${index}`,
  followers_count: 100 + ((index * 7919) % 250000),
  following_count: index % 900,
  last_post_at: '2025-01-05T10:00:00.000Z',
  last_reply_at: null,
  is_inactive: true,
  is_suspended: false,
  time: '2026-12-17T09:00:00.100000',
});

async function openPage(window) {
  await window.waitFor('the page', "return document.readyState === 'complete' && !!window.__corvaneEmit");
}

// The Check tab of a page loaded afresh, holding `count` candidates and a 65,000-line log.
async function candidateFigures(window, count) {
  await window.command('POST', '/refresh', {});
  await openPage(window);
  await window.run(`document.querySelector('[data-tab="check"]').click(); setTimeout(() => done(true), 500);`);
  const checks = Array.from({ length: count }, (_, index) => inactiveCheck(index + 1));
  await window.run(
    `for (const payload of arguments[0]) window.__corvaneEmit('user-checked', payload);
     requestAnimationFrame(() => done(true));`,
    [checks],
  );
  await addLinesAtOnce(window, checkLogPayloads(CANDIDATE_LOG_LINES, 1));
  await sleep(SETTLE_MS);
  const listed = await window.run(
    `done(Number(document.querySelector('[data-test="inactive-list"]')?.innerText.match(/\\((\\d+)\\)/)?.[1]));`,
  );
  if (listed !== count) throw new Error(`the list shows ${listed} candidates, not ${count}`);
  return { tabSwitchMs: await tabSwitchMs(window), selectAllMs: await selectAllMs(window) };
}

async function idleCores(window, pids, running) {
  await window.run(
    `const dot = document.querySelector('.status-dot');
     dot.classList.remove('running', 'stopped'); dot.classList.add(arguments[0] ? 'running' : 'stopped');
     setTimeout(() => done(true), 1000);`,
    [running],
  );
  return cores(pids, CPU_SECONDS);
}

// A stub check run of `count` log lines: the rate the page takes them at and the longest frame gap.
async function flood(window, app, count, firstAccount) {
  fs.writeFileSync(path.join(app, 'plan.json'), JSON.stringify({ logLines: count, firstAccount }));
  await window.run(
    `const target = arguments[0];
     const watch = { count: 0, first: 0, last: 0, longestGap: 0, lastFrame: performance.now(), done: false };
     window.__logPaneBench = watch;
     const emit = window.__corvaneEmit;
     window.__corvaneEmit = (event, payload) => {
       emit(event, payload);
       if (event !== 'checker-log') return;
       const now = performance.now();
       if (watch.count === 0) { watch.first = now; watch.lastFrame = now; watch.longestGap = 0; }
       watch.count += 1;
       watch.last = now;
       if (watch.count === target) window.__corvaneEmit = emit;
     };
     const tick = (now) => {
       if (watch.count > 0) watch.longestGap = Math.max(watch.longestGap, now - watch.lastFrame);
       watch.lastFrame = now;
       if (watch.count < target) requestAnimationFrame(tick);
       else requestAnimationFrame((end) => { watch.longestGap = Math.max(watch.longestGap, end - watch.lastFrame); watch.end = end; watch.done = true; });
     };
     requestAnimationFrame(tick);
     window.webkit.messageHandlers.corvane.postMessage({ kind: 'invoke', name: 'run_checker',
       args: JSON.stringify({ months: 6, delayMin: 5, delayMax: 10, batchSize: 50, restMinutes: 15 }) });
     done(true);`,
    [count],
  );
  const watch = await window.waitFor(
    `${count} lines of the stub check`,
    'const w = window.__logPaneBench; return w && w.done ? w : null;',
    Math.max(120000, count * 1000),
  );
  return { linesPerSecond: count / ((watch.end - watch.first) / 1000), longestGapMs: watch.longestGap };
}

function report(figures, idle) {
  const [small, large] = SIZES.map((size) => figures[size]);
  const rows = [
    ['page cost per line (ms)', 'costMs', 3],
    ['lines/s taken', 'linesPerSecond', 0],
    ['longest frame gap (ms)', 'longestGapMs', 0],
    ['tab switch (ms)', 'tabSwitchMs', 1],
    ['web process PSS (MiB)', 'pssMiB', 1],
    ['idle CPU, pulse (cores)', 'pulseCores', 3],
    ['idle CPU, no pulse (cores)', 'stillCores', 3],
  ];
  console.log(`web process PSS at start, no lines: ${idle.pssMiB.toFixed(1)} MiB`);
  console.log(`${'figure'.padEnd(28)}${'1,000 lines'.padStart(14)}${'65,000 lines'.padStart(14)}${'65k / 1k'.padStart(10)}`);
  for (const [name, key, digits] of rows) {
    console.log(
      `${name.padEnd(28)}${small[key].toFixed(digits).padStart(14)}${large[key].toFixed(digits).padStart(14)}${ratio(large[key], small[key]).padStart(10)}`,
    );
  }
  for (const size of SIZES) {
    const f = figures[size];
    console.log(
      `at ${size} lines: pulse / no pulse ${ratio(f.pulseCores, f.stillCores)}; PSS ${(f.pssMiB - idle.pssMiB).toFixed(1)} MiB above start; ${f.lines} lines held at the end`,
    );
  }
  console.log(`idle CPU with no lines: pulse ${idle.pulseCores.toFixed(3)} cores, no pulse ${idle.stillCores.toFixed(3)} cores, ratio ${ratio(idle.pulseCores, idle.stillCores)}`);
}

function reportCandidates(figures) {
  const [few, many] = CANDIDATE_COUNTS.map((count) => figures[count]);
  const heads = CANDIDATE_COUNTS.map((count) => `${count} candidates`.padStart(16));
  console.log(`the Check tab beside a ${CANDIDATE_LOG_LINES.toLocaleString('en-US')}-line log:`);
  console.log(`${'figure'.padEnd(28)}${heads.join('')}${`${CANDIDATE_COUNTS[1]} / ${CANDIDATE_COUNTS[0]}`.padStart(10)}`);
  for (const [name, key] of [
    ['tab switch (ms)', 'tabSwitchMs'],
    ['select all (ms)', 'selectAllMs'],
  ]) {
    console.log(`${name.padEnd(28)}${few[key].toFixed(1).padStart(16)}${many[key].toFixed(1).padStart(16)}${ratio(many[key], few[key]).padStart(10)}`);
  }
}

async function main() {
  const corvane = path.resolve(build, 'bin', 'corvane');
  if (!fs.existsSync(corvane)) throw new Error(`no corvane at ${corvane}`);
  const display = await startDisplay();
  const root = tempDir('corvane-log-pane-bench-');
  const app = appFolder(root, corvane);
  // Painted, not composited, as the window is when no WebDriver drives it.
  const folders = {
    HOME: root,
    APPDATA: path.join(root, 'roaming'),
    LOCALAPPDATA: path.join(root, 'local'),
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  };
  const window = await Window.open({ corvane: path.join(app, 'corvane'), display: display.display, env: folders });
  try {
    await window.command('POST', '/timeouts', { script: 3600000 });
    await openPage(window);
    await window.command('POST', '/window/rect', { width: 1200, height: 800 });
    await window.run(`document.querySelector('[data-tab="check"]').click(); setTimeout(() => done(true), 500);`);
    const pids = windowProcesses(window.driver.pid);
    await sleep(SETTLE_MS);
    const idle = {
      pssMiB: pssMiB(webProcess(window.driver.pid)),
      stillCores: await idleCores(window, pids, false),
      pulseCores: await idleCores(window, pids, true),
    };
    await idleCores(window, pids, false);

    const figures = {};
    let lines = 0;
    let account = 1;
    for (const size of SIZES) {
      const filled = size - FLOOD_LINES;
      await addLinesAtOnce(window, checkLogPayloads(filled - lines, account));
      account += filled - lines;
      // The same accounts each time, so that the inactive list beside the log stays the same.
      const f = await flood(window, app, FLOOD_LINES, 1);
      lines = size;
      await sleep(SETTLE_MS);
      f.pssMiB = pssMiB(webProcess(window.driver.pid));
      f.stillCores = await idleCores(window, pids, false);
      f.pulseCores = await idleCores(window, pids, true);
      await idleCores(window, pids, false);
      f.tabSwitchMs = await tabSwitchMs(window);
      f.costMs = await costPerLineMs(window, checkLogPayloads(COST_LINES, account));
      lines += COST_LINES;
      account += COST_LINES;
      f.lines = lines;
      figures[size] = f;
      console.error(`measured at ${size} lines: ${JSON.stringify(f)}`);
    }
    report(figures, idle);

    const candidates = {};
    for (const count of CANDIDATE_COUNTS) {
      candidates[count] = await candidateFigures(window, count);
      console.error(`measured with ${count} candidates: ${JSON.stringify(candidates[count])}`);
    }
    reportCandidates(candidates);
  } finally {
    await window.close();
    display.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
