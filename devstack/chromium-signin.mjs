#!/usr/bin/env node
// A real browser for the sign-in: node devstack/chromium-signin.mjs AUTHORIZATION_URL
// Opens the URL in Debian's chromium (headless, driven by playwright-core),
// signs the demo user in on the provider's login page, and hands the final
// redirect (wistmoor-auth://callback?...) to the desktop with xdg-open, as a
// browser does with a link of another program's URL scheme.
// DEVSTACK_USERNAME / DEVSTACK_PASSWORD override the demo user; CHROMIUM
// names the browser's program.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { defaults } from './lib/settings.mjs';

const [url, ...rest] = process.argv.slice(2);
if (!url || rest.length > 0) {
  console.error('usage: node devstack/chromium-signin.mjs AUTHORIZATION_URL');
  process.exit(2);
}
// Debian's chromium package puts the browser itself here; /usr/bin/chromium
// is a wrapper script.
const executablePath = process.env.CHROMIUM ??
  (existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : 'chromium');

const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  const callback = page.waitForRequest((request) => request.url().startsWith('wistmoor-auth:'), { timeout: 30_000 });
  await page.goto(url);
  await page.fill('#username', process.env.DEVSTACK_USERNAME ?? defaults.demoUser.username);
  await page.fill('#password', process.env.DEVSTACK_PASSWORD ?? defaults.demoUser.password);
  // The browser cannot show the app's scheme itself (ERR_ABORTED): the
  // request to it is what counts.
  await Promise.all([callback, page.click('#kc-login').catch(() => {})]);
  const location = (await callback).url();
  console.log(location);
  execFileSync('xdg-open', [location], { stdio: 'inherit' });
} catch (error) {
  console.error(`chromium sign-in failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
