// The peer of the C++ benchmark: one profile check's page operations through
// playwright-core attached over CDP, timed per profile.
// Usage: node playwright_profile.mjs ENDPOINT HANDLE...
import { chromium } from 'playwright-core';

const [endpoint, ...handles] = process.argv.slice(2);

async function postTimes(page, handle) {
  const times = [];
  for (const article of await page.$$('article[data-testid="tweet"]')) {
    if (!(await article.$(`a[href="/${handle}"]`))) continue;
    const time = await article.$('time[datetime]');
    if (!time) continue;
    const value = await time.getAttribute('datetime');
    if (value) times.push(value);
  }
  return times;
}

async function textOf(page, selector) {
  const element = await page.$(selector);
  return element ? await element.innerText() : null;
}

async function checkProfile(page, handle) {
  await page.goto(`https://x.com/${handle}`, { timeout: 60000 });
  const result = { handle };
  result.notice = await textOf(page, 'div[data-testid="placementTracking"]');
  result.followers = await textOf(page, 'a[href$="/verified_followers"]');
  result.following = await textOf(page, 'a[href$="/following"]');
  result.posts = await postTimes(page, handle);
  const replies = await page.$('a[href$="/with_replies"]');
  result.replies = null;
  if (replies) {
    await replies.click();
    await page.waitForSelector('a[href$="/with_replies"][aria-selected="true"]', { timeout: 60000 });
    result.replies = await postTimes(page, handle);
  }
  return result;
}

const browser = await chromium.connectOverCDP(endpoint);
const context = browser.contexts()[0];
const page = context.pages().find((p) => p.url().includes('x.com')) ?? (await context.newPage());
const timings = [];
const results = [];
for (const handle of handles) {
  const start = performance.now();
  results.push(await checkProfile(page, handle));
  timings.push(performance.now() - start);
}
process.stdout.write(JSON.stringify({ timings, results }) + '\n');
process.exit(0);
