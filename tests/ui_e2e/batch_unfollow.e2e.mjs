// The Check tab's batch unfollow in the real corvane window, with the real brantel, a headless
// Chromium on the debugging port and the fake site, while a person closes the worker's tab
// right after X has taken one of the unfollows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { PageDriver } from './page_driver.mjs';
import { DEBUG_PORT, endWorld, startChromium, startFakeSite, stubSystemCommands, userEnvironment, waitUntil } from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const RUN_TIMEOUT_MS = 180000;
const QUIET = { followers: '7', following: '3', articles: [{ time: '2019-09-01T00:00:00.000Z' }] };
const ACCOUNTS = ['quiet_a', 'quiet_b', 'quiet_c', 'gone'];
const CLOSED_AFTER = 'quiet_b';
const SCENARIO = {
  profiles: {
    quiet_a: QUIET,
    quiet_b: QUIET,
    quiet_c: QUIET,
    // Long silent, but no longer followed on the site: its unfollow finds no button.
    gone: { ...QUIET, follow: 'not_following' },
  },
  following_lists: { me: { users: ACCOUNTS.map((handle) => ({ handle })) } },
};

let display;
let window;
let page;
let scratch;
let site;
let chromium;

before(async () => {
  scratch = tempDir('corvane-batch-unfollow-e2e-');
  const systemCommands = stubSystemCommands(scratch);
  site = await startFakeSite(path.join(scratch, 'site'), SCENARIO);
  display = await startDisplay();
  window = await Window.open({ corvane, display: display.display, env: userEnvironment(scratch, systemCommands) });
  page = new PageDriver(window, process.env.CORVANE_SCREENSHOT_DIR);
  await window.waitFor('the page', "return !!document.querySelector('[data-test=\"start-chrome\"]')");
});

after(() => endWorld({ window, chromium, site, display, scratch }));

const debugEndpoint = (route) => fetch(`http://127.0.0.1:${DEBUG_PORT}${route}`);

// A person closes the tab that shows the account's profile, 400 ms after the confirming click
// there: X has answered by then, the worker has not yet ended its run.
async function closeTabAfterConfirm(handle) {
  const address = `https://x.com/${handle}`;
  const tab = await waitUntil(
    `the worker's tab at ${address}`,
    async () => (await (await debugEndpoint('/json/list')).json()).find((target) => target.type === 'page' && target.url === address),
    RUN_TIMEOUT_MS,
  );
  await waitUntil(
    `the confirming click on the profile of @${handle}`,
    () => site.records().some((record) => record.kind === 'click' && record.name === 'confirm' && record.page === `/${handle}`),
    RUN_TIMEOUT_MS,
  );
  await new Promise((resolve) => setTimeout(resolve, 400));
  assert.equal(await (await debugEndpoint(`/json/close/${tab.id}`)).text(), 'Target is closing');
}

// What the store holds as unfollowed, asked as a person's next look at the users tab would.
async function storeUnfollowed() {
  const filter = { username: null, isInactive: null, unfollowed: true, minFollowers: null, maxFollowers: null };
  const rows = await window.invoke('get_users_filtered', { ...filter, page: 1, pageSize: 50 });
  assert.ok(rows.ok, JSON.stringify(rows));
  return new Set(rows.value.map((row) => row.username));
}

test('a batch unfollow says of each account what the store holds, though the tab closed after an unfollow', { timeout: 3 * RUN_TIMEOUT_MS }, async () => {
  chromium = await startChromium(path.join(scratch, 'browser'), site.port);
  await page.click('[data-test="start-chrome"]');
  await page.waitForToast('Chrome started');
  await page.type('#collect-username', 'me');
  await page.click('[data-test="collect-start"]');
  await page.waitForText('the collection', 'main .log-pane', (t) => t.includes('Collection complete: {'), RUN_TIMEOUT_MS);

  await page.openTab('check');
  await page.type('[data-test="check-delay-min"] input', '1', { thenTab: true });
  await page.type('[data-test="check-delay-max"] input', '1', { thenTab: true });
  await window.waitFor(
    'both delays at 1',
    "return [...document.querySelectorAll('.el-input-number input')].slice(0, 2).every((input) => input.value === '1')",
  );
  await page.click('[data-test="check-start"]');
  await page.waitForText('the check', 'main .log-pane', (t) => t.includes('Check complete: {'), RUN_TIMEOUT_MS);
  const listed = (await page.texts('[data-test="inactive-row"]')).map((row) => row.match(/@(\w+)/)[1]);
  assert.deepEqual(listed.sort(), [...ACCOUNTS].sort());

  const hand = closeTabAfterConfirm(CLOSED_AFTER);
  await page.click('[data-test="batch-unfollow"]');
  await hand;
  const log = await page.waitForText('the end of the batch', 'main .log-pane', (t) => t.includes('Unfollow complete'), RUN_TIMEOUT_MS);

  const stored = await storeUnfollowed();
  const siteUnfollowed = site.records().filter((record) => record.kind === 'unfollow').map((record) => record.handle);
  // The tab closed after X took it: the site and the store hold it unfollowed.
  assert.ok(siteUnfollowed.includes(CLOSED_AFTER), JSON.stringify(siteUnfollowed));
  assert.ok(stored.has(CLOSED_AFTER), JSON.stringify([...stored]));
  const verdicts = Object.fromEntries(
    ACCOUNTS.map((handle) => {
      const said = log.match(new RegExp(`^(Unfollowed: @${handle}|Unfollow failed: @${handle} - .*)$`, 'm'));
      return [handle, said ? said[1] : null];
    }),
  );
  for (const handle of ACCOUNTS) {
    assert.ok(verdicts[handle], `no verdict on @${handle} in:\n${log}`);
    assert.equal(verdicts[handle].startsWith('Unfollowed:'), stored.has(handle), `@${handle}: ${verdicts[handle]}, the store ${stored.has(handle) ? 'holds' : 'does not hold'} it unfollowed`);
  }
  // What stays listed is what the store holds as followed.
  const followed = ACCOUNTS.filter((handle) => !stored.has(handle));
  const listedNow = async () => (await page.texts('[data-test="inactive-row"]')).map((row) => row.match(/@(\w+)/)[1]).sort();
  await waitUntil('the list after the batch', async () => isDeepStrictEqual(await listedNow(), followed), 10000).catch(() => {});
  assert.deepEqual(await listedNow(), followed);
});
