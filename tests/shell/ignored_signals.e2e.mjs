// The real corvane window under Xvfb, started the ways a user's shell leaves a hang-up or an
// interrupt ignored: such a signal stays ignored, any other closes the program as its window does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { childPids, processGone, processName, waitUntil } from '../ui_e2e/world.mjs';

const corvane = process.env.CORVANE_EXE;
let display;

before(async () => {
  display = await startDisplay();
});

after(() => display?.stop());

function userFolders(root) {
  return { HOME: root, APPDATA: path.join(root, 'roaming'), LOCALAPPDATA: path.join(root, 'local') };
}

// nohup ignores SIGHUP; a script without job control ignores SIGINT in its background jobs.
const LAUNCHES = {
  nohup: 'nohup "$corvane" "$@"',
  backgroundJob: '"$corvane" "$@" & wait $!',
  plain: '"$corvane" "$@"',
};

// A start script that runs corvane as the launch says and notes its exit status.
function startScript(root, launch) {
  const script = path.join(root, 'start-corvane');
  fs.writeFileSync(
    script,
    `#!/bin/sh
corvane='${corvane}'
${launch}
echo $? > '${root}/status.new' && mv '${root}/status.new' '${root}/status'
`,
    { mode: 0o755 },
  );
  return script;
}

function descendants(pid) {
  return childPids(pid).flatMap((child) => [child, ...descendants(child)]);
}

async function exitStatus(root) {
  const file = path.join(root, 'status');
  await waitUntil("corvane's exit status", () => fs.existsSync(file));
  return Number(fs.readFileSync(file, 'utf8'));
}

const CASES = [
  { launch: 'nohup', signal: 'SIGHUP', stays: true },
  { launch: 'backgroundJob', signal: 'SIGINT', stays: true },
  { launch: 'nohup', signal: 'SIGINT', stays: false },
  { launch: 'backgroundJob', signal: 'SIGHUP', stays: false },
  { launch: 'plain', signal: 'SIGHUP', stays: false },
  { launch: 'plain', signal: 'SIGINT', stays: false },
];

for (const { launch, signal, stays } of CASES) {
  test(`started as ${launch}, ${signal} ${stays ? 'is ignored' : 'closes the program with 0'}`, { timeout: 120000 }, async () => {
    const root = tempDir();
    let window;
    try {
      window = await Window.open({ corvane: startScript(root, LAUNCHES[launch]), display: display.display, env: userFolders(root) });
      await window.waitFor('the page to load', "return document.readyState === 'complete' && !!window.__corvaneEmit");
      const pid = await waitUntil('corvane', () => descendants(window.driver.pid).find((p) => processName(p) === 'corvane'));
      process.kill(pid, signal);
      if (stays) {
        // Time for the event loop to take the signal, were it heard.
        await new Promise((resolve) => setTimeout(resolve, 1000));
        assert.ok(!processGone(pid), `corvane ended on ${signal}`);
        assert.equal((await window.invoke('get_user_count')).ok, true, 'the window still answers');
        process.kill(pid, 'SIGTERM');
      }
      await waitUntil('corvane to exit', () => processGone(pid));
      assert.equal(await exitStatus(root), 0);
    } finally {
      await window?.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}
