// WistmoorAuth in a real tray (xfce4-panel on the session's virtual
// display) against the dev stack, used from its menu over DBusMenu the way
// the panel uses it: sign in, see the server fail and reconnect with
// Ctrl+R's row, sign out, quit. Needs scripts/session.sh --desktop.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStack, loadSecret, signOut } from './support.mjs';
import { clickRow, menuAsText, startTrayApp, waitForItem, waitForMenu } from '../../devstack/lib/tray.mjs';

const skip = process.env.WISTMOOR_TEST_DISPLAY ? false : 'needs the desktop session (scripts/session.sh --desktop)';
let stack;
let app;
let work;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'wistmoor-tray-'));
  stack = await startStack({ quiet: true });
});

after(async () => {
  if (app && app.exitCode === null) app.kill('SIGKILL');
  await stack?.close();
  await signOut();
  if (work) rmSync(work, { recursive: true, force: true });
});

const failure = (status) =>
  fetch(`${stack.mcpBaseUrl}/test/mcp-failure`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ status }),
  });

const row = (rows, label) => rows.find((r) => r.label === label);

test('sign-in, reconnect, sign-out and quit from the tray menu', { skip, timeout: 90_000 }, async () => {
  app = startTrayApp({ issuer: stack.issuer, mcpBaseUrl: stack.mcpBaseUrl, workDir: work });
  const appLog = () => readFileSync(join(work, 'app.log'), 'utf8');
  const item = await waitForItem(app.pid);

  // Signed out, with the dashboard's figures once fetched.
  let rows = await waitForMenu(item, (r) => r.some((x) => x.label.startsWith('    專題文章\t')), 'the figures');
  assert.equal(rows[0].label, 'Wistmoor');
  assert.ok(row(rows, '登入 Zornik 帳號…')?.enabled, menuAsText(rows));

  // The server turns the token away: after the sign-in the check fails.
  assert.equal((await failure(502)).status, 200);
  await clickRow(item, '登入 Zornik 帳號…');
  rows = await waitForMenu(item, (r) => Boolean(row(r, '  MCP Server 無法連線')), 'the unreachable server');
  assert.equal(rows[0].label, 'Wistmoor — demo@wistmoor.example');
  assert.ok(await loadSecret('access_token'), 'the token is in the keyring');
  const reconnect = row(rows, '重新連線');
  assert.ok(reconnect?.enabled, menuAsText(rows));
  assert.equal(reconnect.shortcut, 'Ctrl+R');

  // The server recovers; the reconnect row renews and checks again.
  assert.equal((await failure(null)).status, 200);
  await clickRow(item, '重新連線');
  rows = await waitForMenu(item, (r) => Boolean(row(r, '  MCP Server 連線正常')), 'the reachable server');
  assert.equal(row(rows, '重新連線'), undefined);

  await clickRow(item, '登出');
  rows = await waitForMenu(item, (r) => r[0]?.label === 'Wistmoor', 'the signed-out menu');
  assert.equal(await loadSecret('access_token'), undefined);

  await clickRow(item, '結束');
  const code = await Promise.race([app.exited, sleep(10_000).then(() => 'still running')]);
  assert.equal(code, 0, appLog());
});

// The sign-in as a user meets it: a real browser (Debian's chromium,
// headless) on the provider's login page, and its redirect handed to the
// running WistmoorAuth through xdg-open and the desktop entry.
test('sign-in from the tray through a real browser', { skip, timeout: 90_000 }, async () => {
  app = startTrayApp({ issuer: stack.issuer, mcpBaseUrl: stack.mcpBaseUrl, workDir: work, browser: 'chromium' });
  const appLog = () => readFileSync(join(work, 'app.log'), 'utf8');
  const item = await waitForItem(app.pid);
  await waitForMenu(item, (r) => Boolean(row(r, '登入 Zornik 帳號…')), 'the sign-in row');
  await clickRow(item, '登入 Zornik 帳號…');
  const rows = await waitForMenu(item, (r) => Boolean(row(r, '  MCP Server 連線正常')), 'the signed-in user', 60_000)
    .catch((error) => assert.fail(`${error.message}\n${appLog()}`));
  assert.equal(rows[0].label, 'Wistmoor — demo@wistmoor.example');
  assert.ok(await loadSecret('refresh_token'));
  await clickRow(item, '結束');
  assert.equal(await Promise.race([app.exited, sleep(10_000).then(() => 'still running')]), 0);
});
