// After a renewal that had to wait for the keyring, the built WistmoorAuth
// renews once per tick of its refresh timer: the provider sees exactly one
// refresh grant at each of the next two ticks. The keyring daemon is
// stopped (SIGSTOP: it stalls, as a hung daemon does) while a renewal runs
// and through its first retry, and goes on just before a server check, so
// that the check's read renews, as when a keyring comes back on its own.
// The timer then starts at a check's moment: every fourth check (60 s)
// comes just before a tick (240 s), reading a token with its last minute
// (300 s tokens) about to begin. The app's intervals are its own, so this
// test takes about ten minutes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { signOut, startStack } from './support.mjs';
import { isSignedIn, reconnectRow, row, signInRow, skipWithoutDesktop as skip, startApp } from './app-run.mjs';

const tick = 240_000;
const checkInterval = 60_000;
const ticksCounted = 2;

let stack;
let app;
let work;
let stoppedKeyring;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'wistmoor-renewal-ticks-'));
  stack = await startStack({ quiet: true });
});

after(async () => {
  if (stoppedKeyring) process.kill(stoppedKeyring, 'SIGCONT');
  await app?.quit();
  await stack?.close();
  await signOut();
  if (work) rmSync(work, { recursive: true, force: true });
});

function keyringDaemonPid() {
  const out = execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID',
    'org.freedesktop.secrets'], { encoding: 'utf8' });
  const pid = Number(out.match(/uint32 (\d+)/)?.[1]);
  assert.ok(pid > 0, out);
  return pid;
}

const refreshGrants = () => stack.tokenGrants.filter((g) => g.grantType === 'refresh_token');
const keyringRetryLine = (seconds) => new RegExp(`^\\[OAuth\\] token refresh 失敗（keyring: .*），${seconds} 秒後重試$`);

test('one refresh grant per tick after a renewal that waited for the keyring', { skip, timeout: 720_000 }, async () => {
  // The server checks run every 60 s from the launch.
  const launchedAt = Date.now();
  app = await startApp({ issuer: stack.issuer, mcpBaseUrl: stack.mcpBaseUrl, workDir: work });
  const nextCheckAfter = (time) => launchedAt + Math.ceil((time - launchedAt) / checkInterval) * checkInterval;
  await app.menu((r) => Boolean(row(r, signInRow)), 'the sign-in row');
  // The server check fails, so the menu offers "重新連線": a renewal on click.
  const failing = await fetch(`${stack.mcpBaseUrl}/test/mcp-failure`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ status: 502 }),
  });
  assert.equal(failing.status, 200);
  await app.click(signInRow);
  await app.menu((r) => isSignedIn(r) && Boolean(row(r, reconnectRow)), 'the signed-in user with the reconnect row');

  // A renewal while the keyring stalls, and its first retry: neither can
  // read the refresh token, and each backs off.
  let mark = app.logMark();
  stoppedKeyring = keyringDaemonPid();
  process.kill(stoppedKeyring, 'SIGSTOP');
  await app.click(reconnectRow);
  await app.waitForLine(keyringRetryLine(15), mark, 30_000);
  mark = app.logMark();
  await app.waitForLine(keyringRetryLine(30), mark, 40_000);
  // The keyring goes on just before a check that comes before the next
  // retry (30 s, or else 60 s after one more).
  let check = nextCheckAfter(Date.now() + 2000);
  if (check > Date.now() + 27_000) {
    mark = app.logMark();
    await app.waitForLine(keyringRetryLine(60), mark, 60_000);
    check = nextCheckAfter(Date.now() + 2000);
  }
  await sleep(check - 1500 - Date.now());
  assert.equal(refreshGrants().length, 0, 'nothing reached the provider');
  process.kill(stoppedKeyring, 'SIGCONT');
  stoppedKeyring = undefined;

  // The check's read answers, and the renewal owed is made.
  mark = app.logMark();
  await app.waitForLine(/^\[OAuth\] token refresh 成功，已恢復$/, mark, 30_000);
  assert.equal(refreshGrants().length, 1, JSON.stringify(refreshGrants()));
  const recovered = refreshGrants()[0];
  assert.ok(recovered.ok);

  // The timer is back on its interval: the next ticks come 240 s apart,
  // each with one grant.
  await sleep(recovered.at + ticksCounted * tick + 10_000 - Date.now());
  const later = refreshGrants().slice(1);
  const times = later.map((g) => `${((g.at - recovered.at) / 1000).toFixed(2)} s`).join(', ');
  assert.equal(later.length, ticksCounted, `refresh grants after the recovery at: ${times}\n${app.log()}`);
  for (const [i, grant] of later.entries()) {
    assert.ok(grant.ok, `grant ${i + 1} succeeded`);
    const since = grant.at - (i === 0 ? recovered.at : later[i - 1].at);
    assert.ok(since > tick - 5_000, `grant ${i + 1} came ${since} ms after the one before (at: ${times})`);
  }
});
