// The provider's `iss` in the sign-in callback, against the built
// WistmoorAuth: a callback that carries the pending sign-in's own state but
// names another issuer (a mix-up: another provider's answer) is not
// redeemed anywhere, and it ends that sign-in; the provider's own callback
// signs the user in. The dev stack's provider names itself in `iss`, and the
// callback is handed to the running app as the desktop hands it over, by
// starting WistmoorAuth with the URL.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { loadSecret, signOut, startStack } from './support.mjs';
import { isSignedIn, literally, row, signInRow, skipWithoutDesktop as skip, startApp } from './app-run.mjs';

let stack;
let app;
let work;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'wistmoor-callback-iss-'));
  stack = await startStack({ quiet: true });
});

after(async () => {
  await app?.quit();
  await stack?.close();
  await signOut();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Starts a sign-in from the menu; returns the provider's redirect, which the
// browser kept instead of handing it over.
async function signInUpToTheCallback() {
  const file = join(work, 'callback.url');
  rmSync(file, { force: true });
  await app.click(signInRow);
  const deadline = Date.now() + 20000;
  while (!existsSync(file)) {
    assert.ok(Date.now() < deadline, `the browser got no redirect:\n${app.log()}`);
    await sleep(100);
  }
  return readFileSync(file, 'utf8').trim();
}

// What WistmoorAuth URL does: the running instance takes the URL or not.
function handOver(url) {
  return new Promise((resolve) => {
    execFile(app.process.spawnfile, [url], { env: app.process.env }, (error, _stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stderr }));
  });
}

const codeGrants = () => stack.tokenGrants.filter((g) => g.grantType === 'authorization_code');

test('a callback naming another issuer is not redeemed, the provider\'s own is', { skip, timeout: 90_000 }, async () => {
  app = await startApp({ issuer: stack.issuer, mcpBaseUrl: stack.mcpBaseUrl, workDir: work, browser: 'capture' });
  await app.menu((r) => Boolean(row(r, signInRow)), 'the sign-in row');

  const genuine = await signInUpToTheCallback();
  const params = new URL(genuine).searchParams;
  assert.ok(params.get('code') && params.get('state'), genuine);
  assert.equal(params.get('iss'), stack.issuer, 'the provider names itself in the callback');

  // Same state and code, another issuer: taken (the state matches), and the
  // sign-in ends without sending the code anywhere.
  const other = stack.issuer.replace(/:\d+\//, ':9/');
  const mixedUp = new URL(genuine);
  mixedUp.searchParams.set('iss', other);
  let mark = app.logMark();
  assert.deepEqual(await handOver(mixedUp.href), { code: 0, stderr: '' });
  await app.waitForLine(new RegExp(`^${literally(`[OAuth] auth session error: the callback's iss ${other} is not the ` +
    `issuer this sign-in started with (${stack.issuer}); its code is not redeemed, sign in again`)}$`), mark);

  // The sign-in is spent: its genuine callback, coming now, is refused too.
  const late = await handOver(genuine);
  assert.equal(late.code, 1, late.stderr);
  assert.match(late.stderr, /refused the URL/);

  // A new sign-in with the provider's own callback completes.
  mark = app.logMark();
  const next = await signInUpToTheCallback();
  assert.deepEqual(await handOver(next), { code: 0, stderr: '' });
  await app.waitForLine(/^\[OAuth\] 登入成功，token 已存入 Keychain$/, mark);
  await app.menu(isSignedIn, 'the signed-in user');
  assert.ok(await loadSecret('access_token'));
  assert.ok(await loadSecret('refresh_token'));
  // The provider redeemed one code, the second sign-in's: the first never
  // reached it.
  assert.deepEqual(codeGrants().map((g) => g.ok), [true], JSON.stringify(stack.tokenGrants));
});
