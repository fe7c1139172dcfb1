// The built WistmoorAuth in the desktop session's tray, for tests that drive
// it through its menu: its log read as it grows, its settings file changed
// while it runs, and the sign-in as the menu does it.
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { clickRow, menuAsText, startTrayApp, waitForItem, waitForMenu } from '../../devstack/lib/tray.mjs';

export const skipWithoutDesktop = process.env.WISTMOOR_TEST_DISPLAY
  ? false
  : 'needs the desktop session (scripts/session.sh --desktop)';

export const signInRow = '登入 Zornik 帳號…';
export const reconnectRow = '重新連線';
export const row = (rows, label) => rows.find((r) => r.label === label);
export const isSignedIn = (rows) => rows[0]?.label === 'Wistmoor — demo@wistmoor.example';
// A text to match as it is, within a RegExp.
export const literally = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export async function startApp({ issuer, mcpBaseUrl, workDir, browser }) {
  const app = startTrayApp({ issuer, mcpBaseUrl, workDir, browser });
  const logFile = join(workDir, 'app.log');
  const infoFile = join(workDir, 'info.json');
  const item = await waitForItem(app.pid);
  return {
    process: app,
    item,
    log: () => readFileSync(logFile, 'utf8'),
    // Where the log ends now: waitForLine looks only after it.
    logMark: () => readFileSync(logFile, 'utf8').length,
    async waitForLine(pattern, from = 0, timeoutMs = 20000) {
      const deadline = Date.now() + timeoutMs;
      while (Date.now() < deadline) {
        const line = readFileSync(logFile, 'utf8').slice(from).split('\n').find((l) => pattern.test(l));
        if (line !== undefined) return line;
        await sleep(100);
      }
      assert.fail(`no line matching ${pattern} in the app's log after offset ${from}:\n${readFileSync(logFile, 'utf8')}`);
    },
    // The app reads its settings anew on each use: the file is replaced in
    // one step, so no read finds it half written.
    useIssuer(url) {
      writeFileSync(`${infoFile}.new`, JSON.stringify({ KEYCLOAK_ISSUER: url, MCP_SERVER_URL: mcpBaseUrl }));
      renameSync(`${infoFile}.new`, infoFile);
    },
    menu: (condition, what, timeoutMs) => waitForMenu(item, condition, what, timeoutMs)
      .catch((error) => assert.fail(`${error.message}\n${readFileSync(logFile, 'utf8')}`)),
    click: (label) => clickRow(item, label),
    async quit() {
      if (app.exitCode !== null) return app.exitCode;
      await clickRow(item, '結束').catch(() => {});
      const code = await Promise.race([app.exited, sleep(10_000).then(() => 'still running')]);
      if (code === 'still running') app.kill('SIGKILL');
      return code;
    },
  };
}

export { menuAsText };
