// The page in the real corvane window under Xvfb, driven through WebKitWebDriver, with
// the real brantel, a headless Chromium on the debugging port and the fake site.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { startDisplay, Window, tempDir } from '../support/webdriver.mjs';
import { PageDriver } from './page_driver.mjs';
import { endWorld, startChromium, startFakeSite, stubSystemCommands, userEnvironment, waitUntil } from './world.mjs';

const corvane = process.env.CORVANE_EXE;
const RUN_TIMEOUT_MS = 180000;
const OPEN_DROPDOWN_ITEMS = "//div[contains(@class,'el-select__popper') and not(contains(@style,'display: none'))]//li";
const TABS = ['collect', 'users', 'check', 'history', 'settings'];
const WINDOW_SIZES = [
  [1200, 800],
  [1000, 600],
];

const recent = new Date(Date.now() - 3 * 24 * 3600 * 1000).toISOString();
const SCENARIO = {
  profiles: {
    sleepy: {
      followers: '1.2K',
      following: '10',
      articles: [{ time: '2020-01-05T10:00:00.000Z' }],
      replies: [{ time: '2020-02-01T00:00:00.000Z' }],
    },
    lively: { followers: '12', following: '5', articles: [{ time: recent }], replies: [{ time: recent }] },
    dormant: { followers: '3M', following: '1,234', articles: [{ time: '2019-06-01T00:00:00.000Z' }] },
    chatty: {
      followers: '999',
      following: '7',
      articles: [{ time: '2020-01-01T00:00:00.000Z' }],
      replies: [{ time: recent }],
    },
    // Long silent, and its page never shows a follow button: an unfollow finds none.
    gone: { followers: '40', following: '2', articles: [{ time: '2019-03-01T00:00:00.000Z' }], follow_button_delay_ms: 3600000 },
    hushed: { limited: true },
    silent_1: { followers: '8', following: '3', articles: [{ time: '2019-09-01T00:00:00.000Z' }] },
    silent_2: { followers: '5', following: '1', articles: [{ time: '2019-10-01T00:00:00.000Z' }] },
  },
  following_lists: {
    me: {
      users: ['sleepy', 'lively', 'dormant', 'chatty', 'gone', 'hushed'].map((handle) => ({ handle })),
    },
    quiet: { users: [{ handle: 'silent_1' }, { handle: 'silent_2' }] },
    crowd: { generate: 60, generate_prefix: 'crowd', batch: 30 },
  },
};

let display;
let window;
let page;
let scratch;
let site;
let chromium;
let systemCommands;

before(async () => {
  scratch = tempDir('corvane-page-e2e-');
  systemCommands = stubSystemCommands(scratch);
  site = await startFakeSite(path.join(scratch, 'site'), SCENARIO);
  display = await startDisplay();
  window = await Window.open({ corvane, display: display.display, env: userEnvironment(scratch, systemCommands) });
  page = new PageDriver(window, process.env.CORVANE_SCREENSHOT_DIR);
  await window.waitFor('the page', "return !!document.querySelector('[data-test=\"start-chrome\"]')");
});

after(() => endWorld({ window, chromium, site, display, scratch }));

test('Chrome already answering on the debugging port starts from the header at once', async () => {
  assert.match(await page.text('header'), /Stopped/);
  chromium = await startChromium(path.join(scratch, 'browser'), site.port);
  await page.click('[data-test="start-chrome"]');
  await page.waitForToast('Chrome started');
  assert.match(await page.text('header'), /Running/);
  assert.ok(await page.text('[data-test="stop-chrome"]'));
  assert.deepEqual(systemCommands.calls(), [], 'a browser that answers is never ended');
});

test('a collection fills the log and the counts', { timeout: RUN_TIMEOUT_MS }, async () => {
  // Typed as users write it: an "@" and stray spaces.
  await page.type('#collect-username', ' @me ');
  await page.click('[data-test="collect-start"]');
  await page.waitForText('the running collect button', '[data-test="collect-start"]', (t) => t.includes('Collecting'));
  const log = await page.waitForText(
    'the collection result',
    'main .log-pane',
    (t) => t.includes('Collection complete: {'),
    RUN_TIMEOUT_MS,
  );
  assert.match(log, /Target user: @me/);
  assert.match(log, /"success":true,"count":6,"inserted":6/);
  assert.equal(await page.text('[data-test="collected-count"]'), '6 users');
  await page.waitForText('the account count', '[data-test="user-count"]', (t) => t === '6 users');
  assert.ok((await page.screenshot('collect', scratch)) > 0.02);
});

test('a check shows its progress, pauses and resumes, and lists the inactive accounts', { timeout: RUN_TIMEOUT_MS }, async () => {
  await page.openTab('check');
  assert.equal(await page.text('[data-test="check-counts"]'), 'Unchecked: 6 / Checked: 0');
  await page.type('[data-test="check-delay-min"] input', '1', { thenTab: true });
  await page.type('[data-test="check-delay-max"] input', '1', { thenTab: true });
  await window.waitFor(
    'both delays at 1',
    "return [...document.querySelectorAll('.el-input-number input')].slice(0, 2).every((input) => input.value === '1')",
  );
  // A double-click starts one run: a second would check every account again beside it.
  await page.doubleClick('[data-test="check-start"]');
  await page.waitForText('the first checked account', '[data-test="check-progress"]', (t) => t === '1 / 6', 60000);

  await page.click('[data-test="check-pause"]');
  await page.waitForText('the resume button', '[data-test="check-pause"]', (t) => t === 'Resume');
  // The page's own line, then the worker's while it waits.
  await page.waitForText('the paused worker', 'main .log-pane', (t) => t.split('Check paused').length > 2, 20000);
  const pausedAt = await page.text('[data-test="check-progress"]');
  await page.click('[data-test="check-pause"]');
  await page.waitForText('the resumed worker', 'main .log-pane', (t) => t.includes('Resume checking...'), 20000);
  assert.ok(pausedAt !== '6 / 6', `paused after the last account: ${pausedAt}`);

  const log = await page.waitForText('the check result', 'main .log-pane', (t) => t.includes('Check complete: {'), RUN_TIMEOUT_MS);
  assert.match(log, /Resuming check\.\.\./);
  assert.match(log, /"success":true,"count":6,"inserted":6/);
  assert.equal(log.split('Check complete: {').length, 2, `one run's result only:\n${log}`);
  assert.doesNotMatch(log, /Check failed/);
  assert.equal(await page.text('[data-test="check-percent"]'), '100%');
  assert.equal(await page.text('[data-test="inactive-found"]'), 'Inactive: 3 users');
  const list = await page.text('[data-test="inactive-list"]');
  assert.match(list, /Inactive Users \(3\)/);
  assert.match(list, /@sleepy\s+Followers: 1\.2K\s+2020-01-05/);
  assert.match(list, /@dormant\s+Followers: 3\.0M\s+2019-06-01/);
  assert.match(list, /@gone\s+Followers: 40\s+2019-03-01/);
  await page.waitForText('the counts after the run', '[data-test="check-counts"]', (t) => t.includes('Unchecked: 0 / Checked: 6'));
  assert.ok((await page.screenshot('check', scratch)) > 0.02);
});

test('a batch unfollow unfollows the selected accounts on the site and in the history', { timeout: RUN_TIMEOUT_MS }, async () => {
  await page.click('[data-test="batch-unfollow"]');
  const log = await page.waitForText(
    'the end of the batch',
    'main .log-pane',
    (t) => t.includes('Unfollow complete'),
    RUN_TIMEOUT_MS,
  );
  assert.match(
    log,
    /Batch Unfollow 3 users\.\.\.\s+Unfollowed: @sleepy\s+Unfollowed: @dormant\s+Unfollow failed: @gone - .+\s+Unfollow complete/,
  );
  // The account that could not be unfollowed stays a candidate.
  assert.match(await page.text('[data-test="inactive-list"]'), /Inactive Users \(1\)\s+.*@gone/s);
  const unfollowed = site.records().filter((record) => record.kind === 'unfollow').map((record) => record.handle);
  assert.deepEqual(unfollowed, ['sleepy', 'dormant']);

  await page.openTab('history');
  const rows = await page.waitForText('the history rows', '.history-table tbody', (t) => t.includes('@dormant'));
  assert.match(rows, /@dormant\s+unfollow\s+Check complete\s+auto_unfollow/);
  assert.match(rows, /@sleepy\s+unfollow\s+Check complete\s+auto_unfollow/);
  assert.ok((await page.screenshot('history', scratch)) > 0.02);
});

// A confirmed run of the users tab, answered in the kit's confirmation box.
// The confirmation box grows in, and a click made as it moves may miss its button and leave it open over the
// page: it is pressed again until it has gone.
async function confirmBox() {
  const shown = "const box = document.querySelector('.el-message-box'); return !!box && box.getClientRects().length > 0;";
  await window.waitFor('the confirmation box', shown);
  for (let tries = 0; tries < 5 && (await page.script(shown)); tries += 1) {
    await page.click('.el-message-box__btns .el-button--primary').catch(() => {});
    await waitUntil('the confirmation box to close', async () => !(await page.script(shown)), 2000).catch(() => {});
  }
  assert.equal(await page.script(shown), false, 'the confirmation box closed');
}

async function runConfirmed(button, notice) {
  await page.openTab('users');
  await page.click(`[data-test="${button}"]`);
  await confirmBox();
  await page.waitForToast(notice, RUN_TIMEOUT_MS);
}

// The check tab's list as shown: the header's count, the count beside the log and the handles.
async function inactiveListed() {
  const rows = await page.texts('[data-test="inactive-row"]');
  return {
    header: (await page.text('[data-test="inactive-list"]'))?.match(/Inactive Users \((\d+)\)/)?.[1],
    found: await page.text('[data-test="inactive-found"]'),
    handles: rows.map((row) => row.match(/@\w+/)[0]).sort(),
  };
}

// A run's reply comes before the reload that follows it: the list is given a moment to settle.
async function assertListed(expected) {
  await page.openTab('check');
  let shown;
  await waitUntil('the inactive list', async () => {
    shown = await inactiveListed();
    return isDeepStrictEqual(shown, expected);
  }, 10000).catch(() => {});
  assert.deepEqual(shown, expected);
}

test('a recheck lists each account once, and an automatic unfollow takes the unfollowed out of the list', { timeout: RUN_TIMEOUT_MS }, async () => {
  await page.openTab('collect');
  await page.type('#collect-username', 'quiet');
  await page.click('[data-test="collect-start"]');
  await page.waitForText('the quiet collection', 'main .log-pane', (t) => t.includes('Collection complete: {'), RUN_TIMEOUT_MS);
  await page.openTab('check');
  await page.click('[data-test="check-start"]');
  await page.waitForText('the check of the new accounts', 'main .log-pane', (t) => t.includes('Check complete: {'), RUN_TIMEOUT_MS);
  await assertListed({ header: '2', found: 'Inactive: 2 users', handles: ['@silent_1', '@silent_2'] });

  // The recheck reports the two again, and @gone, which the batch could not unfollow.
  await runConfirmed('recheck', 'Recheck complete');
  await assertListed({
    header: '3',
    found: 'Inactive: 3 users',
    handles: ['@gone', '@silent_1', '@silent_2'],
  });

  // The store now holds the following list of @quiet: its unfollows are made signed in as @quiet.
  site.setScenario({ ...SCENARIO, signed_in: 'quiet' });
  await runConfirmed('auto-unfollow', 'Unfollow complete');
  const unfollowed = site.records().filter((record) => record.kind === 'unfollow').map((record) => record.handle);
  assert.deepEqual(unfollowed.slice(2).sort(), ['silent_1', 'silent_2']);
  await assertListed({ header: '1', found: 'Inactive: 1 users', handles: ['@gone'] });
});

test('the users tab pages, filters and toggles the stored accounts', { timeout: RUN_TIMEOUT_MS }, async () => {
  await page.openTab('collect');
  await page.type('#collect-username', 'crowd');
  await page.click('[data-test="collect-start"]');
  await page.waitForText('the second collection', 'main .log-pane', (t) => t.includes('Collection complete: {'), RUN_TIMEOUT_MS);
  await page.waitForText('the account count', '[data-test="user-count"]', (t) => t === '68 users');

  // Opened after the run, the tab shows what the store holds without a click on Filter.
  await page.openTab('users');
  await page.waitForText('the listed count', '[data-test="filtered-count"]', (t) => t === '68 users total');
  assert.equal((await page.texts('.custom-table tbody tr')).length, 50);
  await page.clickText('2', "//ul[contains(@class,'el-pager')]/li");
  await window.waitFor('the second page', "return document.querySelectorAll('.custom-table tbody tr').length === 18");

  await page.type('[data-test="filter-username"]', '  sleepy ');
  await page.pressEnter('[data-test="filter-username"]');
  await page.waitForText('the filtered count', '[data-test="filtered-count"]', (t) => t === '1 users total');
  await window.waitFor('the first page again', "return document.querySelectorAll('.custom-table tbody tr').length === 1");
  const row = await page.text('.custom-table tbody tr');
  assert.match(row, /@sleepy\s+1\.2K\s+10\s+.+\s+.+\s+Inactive\s+Unfollowed\s+Normal/);

  await page.click('[data-test="toggle-inactive"]');
  await page.waitForToast('Marked as active');
  const stored = await window.invoke('get_users_filtered', { username: 'sleepy', page: 1, pageSize: 50 });
  assert.equal(stored.value[0].is_inactive, false);

  await page.type('[data-test="filter-username"]', '');
  await page.click('[data-test="filter-inactive"]');
  await page.clickText('Inactive', OPEN_DROPDOWN_ITEMS);
  await page.click('[data-test="filter"]');
  await page.waitForText('the inactive accounts', '[data-test="filtered-count"]', (t) => t === '4 users total');
  assert.deepEqual((await page.texts('.custom-table tbody tr')).map((row) => row.match(/@\w+/)[0]).sort(), [
    '@dormant',
    '@gone',
    '@silent_1',
    '@silent_2',
  ]);
  assert.ok((await page.screenshot('users', scratch)) > 0.02);
});

// What a user with this window would find cut, wrapped or hidden on the users tab: how far
// the table's last column ends from the table's right edge, whether the table or the main
// area scrolls sideways, which texts are cut or break onto a second line, and how many
// rows show whole.
const USERS_LAYOUT = `
  const table = document.querySelector('.custom-table');
  const header = table.querySelector('.el-table__header-wrapper');
  const cells = [...header.querySelectorAll('th.el-table__cell')];
  const body = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap');
  const main = document.querySelector('main');
  const context = document.createElement('canvas').getContext('2d');
  const placeholderCut = (input) => {
    const style = getComputedStyle(input);
    context.font = style.font;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return context.measureText(input.placeholder).width > room;
  };
  const cut = [
    ...[...document.querySelectorAll('main input[placeholder]')].filter(placeholderCut).map((input) => input.placeholder),
    ...[...document.querySelectorAll('main .el-select__placeholder span, main .el-select__selected-item')]
      .filter((span) => span.scrollWidth > span.clientWidth + 1)
      .map((span) => span.innerText),
  ];
  // Text boxes that share no height are on different lines.
  const lineCount = (element) => {
    const boxes = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      boxes.push(...[...range.getClientRects()].filter((rect) => rect.width > 0));
    }
    boxes.sort((a, b) => a.top - b.top);
    let lines = 0;
    let lineBottom = -Infinity;
    for (const box of boxes) {
      if (box.top >= lineBottom - 1) lines += 1;
      lineBottom = Math.max(lineBottom, box.bottom);
    }
    return lines;
  };
  const wrapped = [...table.querySelectorAll('.cell')].filter((cell) => lineCount(cell) > 1).map((cell) => cell.innerText);
  const view = body.getBoundingClientRect();
  const wholeRows = [...table.querySelectorAll('tbody tr')].filter((row) => {
    const rect = row.getBoundingClientRect();
    return rect.top >= view.top - 1 && rect.bottom <= view.bottom + 1;
  }).length;
  return {
    tableRightGap: Math.round(table.getBoundingClientRect().right - cells[cells.length - 1].getBoundingClientRect().right),
    tableSideScroll: body.scrollWidth - body.clientWidth,
    mainSideScroll: main.scrollWidth - main.clientWidth,
    cut,
    wrapped,
    wholeRows,
  };`;

const MAIN_SIDE_SCROLL = 'const main = document.querySelector("main"); return main.scrollWidth - main.clientWidth;';
const MIN_WHOLE_ROWS = 5;
const LANGUAGE_NAMES = ['English', '简体中文'];

// Through the settings tab, so that what the runs left on the page stays.
async function chooseLanguage(name) {
  await page.openTab('settings');
  await page.click('[data-test="language"]');
  await page.clickText(name, OPEN_DROPDOWN_ITEMS);
  const collectTab = name === 'English' ? 'Collect' : '采集';
  await window.waitFor(
    `the tabs in ${name}`,
    `return document.querySelector('header nav').innerText.includes(${JSON.stringify(collectTab)});`,
  );
  // The next choice needs the list closed, or its click lands on the fading one.
  await window.waitFor('the language list closed', `return document.evaluate(${JSON.stringify(OPEN_DROPDOWN_ITEMS)}, document, null, XPathResult.ANY_TYPE, null).iterateNext() === null;`);
}

test('every tab fits the window at 1200x800 and at 1000x600, in both languages', { timeout: RUN_TIMEOUT_MS }, async () => {
  await page.openTab('users');
  await page.click('[data-test="filter-inactive"]');
  await page.clickText('All', OPEN_DROPDOWN_ITEMS);
  await page.click('[data-test="filter"]');
  await page.waitForText('all accounts', '[data-test="filtered-count"]', (t) => t === '68 users total');
  assert.match(await page.text('.custom-table tbody'), /Suspended/);
  assert.ok((await page.texts('[data-test="action-log"] .log-pane div')).length > 0, 'the action log is shown');
  for (const language of LANGUAGE_NAMES) {
    await chooseLanguage(language);
    for (const [width, height] of WINDOW_SIZES) {
      await page.resize(width, height);
      for (const tab of TABS) {
        await page.openTab(tab);
        const where = `${tab} at ${width}x${height} in ${language}`;
        const shot = `${tab}-${width}x${height}-${language === 'English' ? 'en' : 'zh'}`;
        if (tab === 'users') {
          await page.waitForText('the listed accounts', '[data-test="filtered-count"]', (t) => t.startsWith('68 '));
          const layout = await page.script(USERS_LAYOUT);
          // Only the vertical scrollbar of the table's body may stand beside the last column.
          assert.ok(layout.tableRightGap >= 0 && layout.tableRightGap <= 6, `${where}: last column ends ${layout.tableRightGap} px from the table's edge`);
          assert.equal(layout.tableSideScroll, 0, `${where}: the table scrolls sideways`);
          assert.equal(layout.mainSideScroll, 0, `${where}: the tab scrolls sideways`);
          assert.deepEqual(layout.cut, [], `${where}: cut texts`);
          assert.deepEqual(layout.wrapped, [], `${where}: texts broken onto two lines`);
          assert.ok(layout.wholeRows >= MIN_WHOLE_ROWS, `${where}: only ${layout.wholeRows} whole rows`);
        } else {
          assert.equal(await page.script(MAIN_SIDE_SCROLL), 0, `${where} scrolls sideways`);
        }
        assert.ok((await page.screenshot(shot, scratch)) > 0.02);
      }
    }
  }
  await chooseLanguage('English');
  await page.resize(...WINDOW_SIZES[0]);
});

test('settings are saved and the language switches to Chinese at once', { timeout: RUN_TIMEOUT_MS }, async () => {
  await page.openTab('settings');
  await page.click('[data-test="language"]');
  await page.clickText('简体中文', OPEN_DROPDOWN_ITEMS);
  await page.waitForText('the Chinese tabs', 'header nav', (t) => t.includes('采集') && t.includes('设置'));
  assert.equal(await page.script("return localStorage.getItem('app_language')"), 'zh-CN');

  await page.click('[data-test="save-settings"]');
  await page.waitForToast('设置已保存');
  const configs = await window.invoke('get_all_configs');
  assert.ok(configs.value.some(([key, value]) => key === 'language' && value === 'zh-CN'), JSON.stringify(configs));
  assert.ok((await page.screenshot('settings', scratch)) > 0.02);

  await page.reload();
  await page.waitForText('Chinese after a reload', 'header nav', (t) => t.includes('采集'));
  await waitUntil('the Chinese collect tab', async () => (await page.text('main')).includes('开始采集'));
});
