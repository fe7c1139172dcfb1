// What the built WistmoorAuth does with each answer of the token endpoint at
// a renewal. Only the provider's refusal of the grant (a 400 or 401 with a
// JSON error object, a 2xx JSON object without an access token) signs the
// user out; a page from a firewall, a proxy or a CDN in front of the
// provider, a 408, 421, 425 or a 5xx keeps both tokens in the keyring and is
// retried with the back-off, with one line naming the status and the
// content type. One app run walks the whole table: the server check is kept
// failing, so the menu keeps its "重新連線" row, and each click on it is one
// renewal, answered by the token endpoint in front of the provider.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { loadSecret, signOut, startStack } from './support.mjs';
import { startTokenEndpoint } from './token-endpoint.mjs';
import { isSignedIn, literally, reconnectRow, row, signInRow, skipWithoutDesktop as skip, startApp } from './app-run.mjs';

const html = 'text/html; charset=utf-8';
const page = (status) => `<!DOCTYPE html><html><body><h1>${status}</h1><p>Blocked by policy</p></body></html>`;
const json = 'application/json';

// Answers that are no refusal: both tokens stay and the renewal is retried
// after 15, 30, 60, 120 and then 240 seconds. The line names the content
// type as the answer gave it, or says there was none.
const passingFaults = [
  { status: 403, contentType: html, body: page(403) },
  { status: 404, contentType: html, body: page(404) },
  { status: 408, contentType: 'text/plain', body: 'Request Timeout' },
  { status: 421, contentType: html, body: page(421) },
  { status: 425, contentType: undefined, body: '' },
  { status: 500, contentType: json, body: '{"error":"server_error"}' },
  { status: 200, contentType: html, body: page(200) },
  // A proxy's page with the provider's own statuses: no JSON error object.
  { status: 400, contentType: html, body: page(400) },
  { status: 401, contentType: 'text/plain', body: 'Unauthorized' },
];
const retryDelays = [15, 30, 60, 120, 240];

// The provider's refusals: signed out, both tokens gone.
const refusals = [
  { status: 400, contentType: json, body: '{"error":"invalid_grant","error_description":"Token is not active"}' },
  { status: 401, contentType: json, body: '{"error":"invalid_client"}' },
  { status: 200, contentType: json, body: '{"token_type":"Bearer","expires_in":300}' },
];

const describeAnswer = (a) => `${a.status} ${a.contentType ?? '(no Content-Type)'} ${a.body.slice(0, 40)}`;

let stack;
let tokenEndpoint;
let app;
let work;

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'wistmoor-renewal-answers-'));
  stack = await startStack({ quiet: true });
  tokenEndpoint = await startTokenEndpoint({ providerIssuer: stack.issuer });
});

after(async () => {
  await app?.quit();
  await tokenEndpoint?.close();
  await stack?.close();
  await signOut();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function storedTokens() {
  return { access: await loadSecret('access_token'), refresh: await loadSecret('refresh_token') };
}

// Signs in at the provider itself, then points the app's renewals at the
// token endpoint in front of it. The server check fails, so the menu offers
// "重新連線".
async function signIn() {
  app.useIssuer(stack.issuer);
  await app.click(signInRow);
  await app.menu((r) => isSignedIn(r) && Boolean(row(r, reconnectRow)), 'the signed-in user with the reconnect row');
  app.useIssuer(tokenEndpoint.issuer);
  const tokens = await storedTokens();
  assert.ok(tokens.access && tokens.refresh, 'both tokens are stored');
  return tokens;
}

// One renewal, by the menu's reconnect row; resolves once the token
// endpoint has had its request.
async function renewFromMenu() {
  const seen = tokenEndpoint.requests.length;
  await app.click(reconnectRow);
  const deadline = Date.now() + 15000;
  while (tokenEndpoint.requests.length === seen) {
    assert.ok(Date.now() < deadline, `no token request after the click:\n${app.log()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(tokenEndpoint.requests.length, seen + 1, 'one click, one token request');
  assert.equal(tokenEndpoint.requests.at(-1).grantType, 'refresh_token');
}

test('a renewal signs out only on the provider\'s refusal of the grant', { skip, timeout: 100_000 }, async () => {
  app = await startApp({ issuer: stack.issuer, mcpBaseUrl: stack.mcpBaseUrl, workDir: work });
  await app.menu((r) => Boolean(row(r, signInRow)), 'the sign-in row');
  const failing = await fetch(`${stack.mcpBaseUrl}/test/mcp-failure`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ status: 502 }),
  });
  assert.equal(failing.status, 200);
  let tokens = await signIn();

  for (const [i, answer] of passingFaults.entries()) {
    const what = describeAnswer(answer);
    const mark = app.logMark();
    tokenEndpoint.answerNext(answer);
    await renewFromMenu();
    const type = answer.contentType === undefined ? 'no Content-Type' : `Content-Type ${answer.contentType}`;
    const delay = retryDelays[Math.min(i, retryDelays.length - 1)];
    await app.waitForLine(
      new RegExp(`^${literally(`[OAuth] token refresh 失敗（HTTP ${answer.status}, ${type}），${delay} 秒後重試`)}$`), mark);
    assert.deepEqual(await storedTokens(), tokens, `${what}: both tokens stay`);
    await app.menu(isSignedIn, `still signed in after ${what}`);
  }

  // The provider's own answer ends the back-off with a new access token.
  let mark = app.logMark();
  await renewFromMenu();
  await app.waitForLine(/^\[OAuth\] token refresh 成功，已恢復$/, mark);
  const renewed = await storedTokens();
  assert.notEqual(renewed.access, tokens.access, 'the access token was renewed');
  assert.equal(renewed.refresh, tokens.refresh, 'the provider kept the refresh token');
  tokens = renewed;

  for (const answer of refusals) {
    const what = describeAnswer(answer);
    mark = app.logMark();
    tokenEndpoint.answerNext(answer);
    await renewFromMenu();
    const rows = await app.menu((r) => r[0]?.label === 'Wistmoor' && Boolean(row(r, signInRow)), `signed out after ${what}`);
    assert.ok(row(rows, signInRow).enabled);
    assert.deepEqual(await storedTokens(), { access: undefined, refresh: undefined }, `${what}: both tokens are gone`);
    assert.doesNotMatch(app.log().slice(mark), /token refresh 失敗/, `${what}: no retry`);
    tokens = await signIn();
  }
});
