// The dev stack on its own, as the desktop app and the proxy meet it: the
// start command, the provider's realm-shaped endpoints and tokens, the MCP
// endpoint's protocol and token checks (also the v2 endpoints'), the
// statistics and the push-token registrations.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { claimsOf, loadSecret, saveSecret, signOut, startStack } from './support.mjs';
import { authorizationUrl, codeChallenge, createCodeVerifier } from '../../devstack/lib/pkce.mjs';
import { signIn } from '../../devstack/lib/browser-signin.mjs';
import { codeFromCallback, exchangeCode, refreshTokens } from '../../devstack/lib/token-client.mjs';
import { createMcpServerApp } from '../../devstack/lib/mcp-server.mjs';
import { defaults, settingsFromArgs } from '../../devstack/lib/settings.mjs';
// jose as the dev stack installs it (its package entry point).
import { SignJWT, exportJWK, generateKeyPair } from '../../devstack/node_modules/jose/dist/webapi/index.js';

const devstack = new URL('../../devstack/', import.meta.url).pathname;
const run = promisify(execFile);
const { clientId, redirectUri } = defaults;
const demo = defaults.demoUser;

async function signInTokens(issuer, user = demo) {
  const verifier = createCodeVerifier();
  const url = authorizationUrl({ issuer, clientId, redirectUri, challenge: codeChallenge(verifier) });
  const callback = await signIn(url, user);
  return exchangeCode({ issuer, clientId, redirectUri, code: codeFromCallback(callback), verifier });
}

const initialize = (protocolVersion) => ({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion, capabilities: {}, clientInfo: { name: 'WistmoorAuth', version: '1.0' } },
});

// One POST to the MCP endpoint with the headers the desktop clients send;
// returns status, headers and the reply message (JSON body or the data line
// of an event stream).
async function postMcp(url, message, { token, sessionId } = {}) {
  const headers = { 'content-type': 'application/json', accept: 'text/event-stream, application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  if (sessionId) headers['mcp-session-id'] = sessionId;
  const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify(message) });
  const text = await res.text();
  let reply;
  if ((res.headers.get('content-type') ?? '').includes('text/event-stream')) {
    const data = text.split('\n').find((line) => line.startsWith('data:'));
    reply = data && JSON.parse(data.slice(5));
  } else if (text) {
    reply = JSON.parse(text);
  }
  return { status: res.status, headers: res.headers, reply };
}

describe('start command', () => {
  let work;
  let child;
  before(() => { work = mkdtempSync(join(tmpdir(), 'devstack-test-')); });
  after(async () => {
    if (child?.exitCode === null) child.kill('SIGKILL');
    rmSync(work, { recursive: true, force: true });
    await signOut();
  });

  it('writes the URLs, serves realm-shaped endpoints and stops on SIGTERM', async () => {
    const portFile = join(work, 'stack.json');
    const appInfoFile = join(work, 'info.json');
    const password = 'a-password-for-this-test';
    child = spawn(process.execPath, [
      join(devstack, 'start.mjs'), '--port-file', portFile, '--app-info-file', appInfoFile,
      '--reply-mode', 'sse', '--demo-password', password, '--quiet',
    ], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    for (let i = 0; i < 300 && child.exitCode === null && !existsSync(portFile); i++) await sleep(100);
    assert.ok(existsSync(portFile), `no port file; output:\n${output}`);
    const info = JSON.parse(readFileSync(portFile, 'utf8'));
    assert.match(info.issuer, /^http:\/\/127\.0\.0\.1:\d+\/realms\/wistmoor$/);
    assert.match(info.mcpBaseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(info.mcpUrl, `${info.mcpBaseUrl}/mcp`);
    assert.equal(info.replyMode, 'sse');
    // The port file is written before the URLs are printed, so their lines may still be on the way.
    const printed = () => output.includes(info.issuer) && output.includes(info.mcpBaseUrl);
    for (let i = 0; i < 100 && !printed(); i++) await sleep(50);
    assert.ok(printed(), output);
    assert.deepEqual(JSON.parse(readFileSync(appInfoFile, 'utf8')), { KEYCLOAK_ISSUER: info.issuer, MCP_SERVER_URL: info.mcpBaseUrl });

    const discovery = await (await fetch(`${info.issuer}/.well-known/openid-configuration`)).json();
    assert.equal(discovery.issuer, info.issuer);
    for (const [key, path] of [
      ['authorization_endpoint', '/protocol/openid-connect/auth'],
      ['token_endpoint', '/protocol/openid-connect/token'],
      ['jwks_uri', '/protocol/openid-connect/certs'],
    ]) assert.equal(discovery[key], info.issuer + path);
    assert.deepEqual(discovery.code_challenge_methods_supported, ['S256']);
    const jwks = await (await fetch(discovery.jwks_uri)).json();
    assert.equal(jwks.keys[0].kty, 'RSA');
    assert.equal(jwks.keys[0].d, undefined, 'no private key material in the key set');

    // The scripted browser prints the raw Location, not a normalised URL.
    const verifier = createCodeVerifier();
    const url = authorizationUrl({ issuer: info.issuer, clientId, redirectUri, challenge: codeChallenge(verifier) });
    const env = { ...process.env, DEVSTACK_PASSWORD: password };
    const { stdout } = await run(process.execPath, [join(devstack, 'signin.mjs'), url], { env });
    assert.match(stdout, /^wistmoor-auth:\/\/callback\?code=[^&\s]+&iss=/);

    // The keyring helpers store tokens where the proxy reads them.
    await run(process.execPath, [join(devstack, 'keyring-login.mjs'), '--port-file', portFile], { env });
    const first = await loadSecret('access_token');
    assert.equal(claimsOf(first).iss, info.issuer);
    assert.ok(await loadSecret('refresh_token'));
    await run(process.execPath, [join(devstack, 'keyring-refresh.mjs'), '--port-file', portFile]);
    assert.notEqual(await loadSecret('access_token'), first);

    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.ok(!output.includes(password), `the password is in the output:\n${output}`);
    assert.equal(existsSync(portFile) || existsSync(appInfoFile), false);
  });
});

describe('provider', () => {
  let stack;
  before(async () => { stack = await startStack({ quiet: true, accessTokenTtl: 120 }); });
  after(() => stack?.close());

  it('signs the demo user in and issues RS256 access tokens with a refresh token', async () => {
    const reply = await signInTokens(stack.issuer);
    assert.equal(reply.token_type, 'Bearer');
    assert.equal(typeof reply.refresh_token, 'string');
    const header = JSON.parse(Buffer.from(reply.access_token.split('.')[0], 'base64url'));
    assert.equal(header.alg, 'RS256');
    const claims = claimsOf(reply.access_token);
    assert.equal(claims.sub, demo.sub);
    assert.equal(claims.email, demo.email);
    assert.equal(claims.preferred_username, demo.username);
    assert.equal(claims.iss, stack.issuer);
    assert.equal(claims.aud, stack.mcpUrl);
    assert.equal(claims.exp - claims.iat, 120);
  });

  it('refuses a wrong password on its login page', async () => {
    const url = authorizationUrl({ issuer: stack.issuer, clientId, redirectUri, challenge: codeChallenge(createCodeVerifier()) });
    await assert.rejects(signIn(url, { username: demo.username, password: 'not-the-password' }), /帳號或密碼錯誤/);
  });

  it('answers a request it cannot send back to the app with its error page', async () => {
    const challenge = codeChallenge(createCodeVerifier());
    for (const [name, settings, error] of [
      ['unknown client', { clientId: 'no-such-client', redirectUri }, 'invalid_client'],
      ['unregistered redirect', { clientId, redirectUri: 'wistmoor-auth://elsewhere' }, 'invalid_redirect_uri'],
    ]) {
      const res = await fetch(authorizationUrl({ issuer: stack.issuer, ...settings, challenge }), { redirect: 'manual' });
      assert.equal(res.status, 400, name);
      assert.equal(res.headers.get('location'), null, name);
      assert.match(await res.text(), new RegExp(`<p id="error">${error}</p>`), name);
    }
  });

  it('requires PKCE S256: no challenge, a plain one, or the wrong verifier, gets no tokens', async () => {
    const url = `${stack.issuer}/protocol/openid-connect/auth?client_id=${clientId}&redirect_uri=${encodeURIComponent(redirectUri)}&response_type=code&scope=openid`;
    const plain = createCodeVerifier();
    for (const [name, request] of [
      ['no challenge', url],
      ['plain challenge', `${url}&code_challenge=${plain}&code_challenge_method=plain`],
    ]) {
      assert.match(await signIn(request, demo), /^wistmoor-auth:\/\/callback\?error=invalid_request&/, name);
    }

    const verifier = createCodeVerifier();
    const code = codeFromCallback(await signIn(authorizationUrl({ issuer: stack.issuer, clientId, redirectUri, challenge: codeChallenge(verifier) }), demo));
    await assert.rejects(exchangeCode({ issuer: stack.issuer, clientId, redirectUri, code, verifier: createCodeVerifier() }), /invalid_grant/);
  });

  it('keeps the refresh token by default', async () => {
    const { refresh_token: refreshToken } = await signInTokens(stack.issuer);
    const renewed = await refreshTokens({ issuer: stack.issuer, clientId, refreshToken });
    assert.equal(renewed.refresh_token, refreshToken);
    await refreshTokens({ issuer: stack.issuer, clientId, refreshToken });
  });

  it('holds each token request for the delay in force when it arrives', async () => {
    const setDelay = (body) => fetch(`${stack.issuer}/test/token-delay`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal((await setDelay({ ms: -1 })).status, 400);
    assert.equal((await setDelay({ ms: 'soon' })).status, 400);
    const { refresh_token: refreshToken } = await signInTokens(stack.issuer);
    assert.equal((await setDelay({ ms: 3000 })).status, 200);
    const answered = [];
    const held = refreshTokens({ issuer: stack.issuer, clientId, refreshToken }).then(() => answered.push('held'));
    await sleep(200);
    assert.equal((await setDelay({ ms: 0 })).status, 200);
    await refreshTokens({ issuer: stack.issuer, clientId, refreshToken }).then(() => answered.push('later'));
    await held;
    assert.deepEqual(answered, ['later', 'held']);
  });

  it('rotates refresh tokens when asked, refusing a used one', async () => {
    const rotating = await startStack({ quiet: true, rotateRefreshTokens: true });
    try {
      const { refresh_token: refreshToken } = await signInTokens(rotating.issuer);
      const renewed = await refreshTokens({ issuer: rotating.issuer, clientId, refreshToken });
      assert.notEqual(renewed.refresh_token, refreshToken);
      await assert.rejects(refreshTokens({ issuer: rotating.issuer, clientId, refreshToken }), /invalid_grant/);
      // The reuse revoked the grant: the token it just issued is refused too.
      await assert.rejects(refreshTokens({ issuer: rotating.issuer, clientId, refreshToken: renewed.refresh_token }), /invalid_grant/);
    } finally {
      await rotating.close();
    }
  });
});

for (const replyMode of ['json', 'sse']) {
  describe(`MCP endpoint speaking protocol 2025-03-26 (replies as ${replyMode})`, () => {
    let stack;
    let token;
    before(async () => {
      stack = await startStack({ quiet: true, replyMode });
      token = (await signInTokens(stack.issuer)).access_token;
    });
    after(() => stack?.close());

    it('runs the handshake, hands out a session and ends it on DELETE', async () => {
      const init = await postMcp(stack.mcpUrl, initialize('2025-03-26'), { token });
      assert.equal(init.status, 200);
      assert.equal(init.headers.get('content-type').split(';')[0], replyMode === 'json' ? 'application/json' : 'text/event-stream');
      assert.equal(init.reply.result.protocolVersion, '2025-03-26');
      const sessionId = init.headers.get('mcp-session-id');
      assert.ok(sessionId);

      const initialized = await postMcp(stack.mcpUrl, { jsonrpc: '2.0', method: 'notifications/initialized' }, { token, sessionId });
      assert.equal(initialized.status, 202);
      const list = await postMcp(stack.mcpUrl, { jsonrpc: '2.0', id: 2, method: 'tools/list' }, { token, sessionId });
      assert.equal(list.reply.result.tools.length, 3);

      // A client that runs its handshake again with its old session id gets
      // a new session.
      const again = await postMcp(stack.mcpUrl, initialize('2025-03-26'), { token, sessionId });
      assert.equal(again.status, 200);
      assert.notEqual(again.headers.get('mcp-session-id'), sessionId);

      const end = await fetch(stack.mcpUrl, { method: 'DELETE', headers: { authorization: `Bearer ${token}`, 'mcp-session-id': sessionId } });
      assert.equal(end.status, 200);
      const gone = await postMcp(stack.mcpUrl, { jsonrpc: '2.0', id: 3, method: 'tools/list' }, { token, sessionId });
      assert.equal(gone.status, 404);
    });

    it('answers 401 without a valid bearer token', async () => {
      for (const bad of [undefined, 'not-a-jwt', `${token.slice(0, -4)}AAAA`]) {
        const { status, headers } = await postMcp(stack.mcpUrl, initialize('2025-03-26'), { token: bad });
        assert.equal(status, 401, `token ${bad}`);
        assert.match(headers.get('www-authenticate'), /^Bearer /);
      }
    });
  });
}

describe('v2 MCP endpoints', () => {
  let stack;
  let token;
  before(async () => {
    stack = await startStack({ quiet: true });
    token = (await signInTokens(stack.issuer)).access_token;
  });
  after(() => stack?.close());

  it('answer 401 without a valid bearer token, as /mcp does', async () => {
    for (const endpoint of ['v2', 'v2Modern', 'v2Sessions']) {
      for (const bad of [undefined, `${token.slice(0, -4)}AAAA`]) {
        const { status, headers } = await postMcp(stack.mcpUrls[endpoint], initialize('2025-11-25'), { token: bad });
        assert.equal(status, 401, `${endpoint}, token ${bad}`);
        assert.match(headers.get('www-authenticate'), /^Bearer /);
      }
    }
  });

  // What a 2026-07-28 client (or the proxy for it) must send for a tool
  // whose argument is marked x-mcp-header: the server holds the header to
  // the argument, so a matrix call that succeeds has sent it right.
  it('hold the Mcp-Param-Region header of service_status to its region argument', async () => {
    const modern = '2026-07-28';
    const call = (region) => ({
      jsonrpc: '2.0', id: 1, method: 'tools/call',
      params: {
        name: 'service_status', arguments: { region },
        _meta: {
          'io.modelcontextprotocol/protocolVersion': modern,
          'io.modelcontextprotocol/clientInfo': { name: 'devstack-test', version: '1.0' },
          'io.modelcontextprotocol/clientCapabilities': {},
        },
      },
    });
    const base64 = (text) => `=?base64?${Buffer.from(text).toString('base64')}?=`;
    for (const [region, header, status] of [
      ['eu-west', 'eu-west', 200],
      ['臺北', base64('臺北'), 200],
      ['eu-west', 'us-east', 400],
      ['eu-west', undefined, 400],
    ]) {
      const headers = {
        'content-type': 'application/json', accept: 'application/json, text/event-stream', authorization: `Bearer ${token}`,
        'mcp-protocol-version': modern, 'mcp-method': 'tools/call', 'mcp-name': 'service_status',
      };
      if (header !== undefined) headers['mcp-param-region'] = header;
      const res = await fetch(stack.mcpUrls.v2Modern, { method: 'POST', headers, body: JSON.stringify(call(region)) });
      const reply = await res.json();
      assert.equal(res.status, status, `${region} with header ${header}: ${JSON.stringify(reply)}`);
      if (status === 200) assert.match(reply.result.content[0].text, new RegExp(`^區域 ${region}：`));
      else assert.equal(reply.error.code, -32020);
    }
  });
});

describe('MCP sessions', () => {
  let stack;
  let token;
  before(async () => {
    stack = await startStack({ quiet: true, sessionIdleTimeout: 1 });
    token = (await signInTokens(stack.issuer)).access_token;
  });
  after(() => stack?.close());

  it('ends a session left idle, and only that one', async () => {
    const open = async () => (await postMcp(stack.mcpUrl, initialize('2025-03-26'), { token })).headers.get('mcp-session-id');
    const list = (sessionId, id) => postMcp(stack.mcpUrl, { jsonrpc: '2.0', id, method: 'tools/list' }, { token, sessionId });
    const idle = await open();
    const used = await open();
    for (let i = 0; i < 4; i++) {
      await sleep(400);
      assert.equal((await list(used, i)).status, 200, 'a session in use stays');
    }
    assert.equal(stack.mcpSessions.has(idle), false);
    assert.equal((await list(idle, 9)).status, 404);
    await sleep(1300);
    assert.equal(stack.mcpSessions.size, 0);
  });

  it('takes its idle limit from the command line', () => {
    assert.equal(settingsFromArgs(['--session-idle-timeout', '30']).sessionIdleTimeout, 30);
    assert.equal(settingsFromArgs([]).sessionIdleTimeout, defaults.sessionIdleTimeout);
    assert.throws(() => settingsFromArgs(['--session-idle-timeout', '0']), /not a whole number of seconds/);
  });
});

describe('MCP endpoint token checks', () => {
  // A provider stand-in that only publishes a key set, so tokens with every
  // kind of defect can be signed with its key.
  const issuer = 'http://127.0.0.1/realms/check';
  let keys;
  let jwksServer;
  let mcpServer;
  let mcpUrl;

  before(async () => {
    keys = await generateKeyPair('RS256', { extractable: true });
    const jwk = { ...(await exportJWK(keys.publicKey)), kid: 'k1', alg: 'RS256', use: 'sig' };
    jwksServer = http.createServer((_req, res) => res.end(JSON.stringify({ keys: [jwk] })));
    await new Promise((resolve) => jwksServer.listen(0, '127.0.0.1', resolve));
    mcpServer = http.createServer();
    await new Promise((resolve) => mcpServer.listen(0, '127.0.0.1', resolve));
    mcpUrl = `http://127.0.0.1:${mcpServer.address().port}/mcp`;
    const { app } = createMcpServerApp({ issuer, jwksUri: `http://127.0.0.1:${jwksServer.address().port}/certs`, mcpUrl, replyMode: 'json' });
    mcpServer.on('request', app);
  });
  after(() => {
    jwksServer?.close();
    mcpServer?.closeAllConnections();
    mcpServer?.close();
  });

  const now = () => Math.floor(Date.now() / 1000);
  const sign = (claims, { key = keys.privateKey, alg = 'RS256' } = {}) => new SignJWT({ sub: demo.sub, ...claims })
    .setProtectedHeader({ alg, kid: 'k1' }).sign(key);

  it('accepts only a current token of the provider for this server', async () => {
    const other = await generateKeyPair('RS256');
    const cases = [
      ['valid', () => sign({ iss: issuer, aud: mcpUrl, exp: now() + 60 }), 200],
      ['expired', () => sign({ iss: issuer, aud: mcpUrl, exp: now() - 5 }), 401],
      ['no expiry', () => sign({ iss: issuer, aud: mcpUrl }), 401],
      ['other issuer', () => sign({ iss: 'http://127.0.0.1/realms/other', aud: mcpUrl, exp: now() + 60 }), 401],
      ['other audience', () => sign({ iss: issuer, aud: 'http://127.0.0.1:1/mcp', exp: now() + 60 }), 401],
      ['other key', () => sign({ iss: issuer, aud: mcpUrl, exp: now() + 60 }, { key: other.privateKey }), 401],
      ['HMAC', () => sign({ iss: issuer, aud: mcpUrl, exp: now() + 60 }, { key: new TextEncoder().encode('x'.repeat(32)), alg: 'HS256' }), 401],
    ];
    for (const [name, make, expected] of cases) {
      const { status } = await postMcp(mcpUrl, initialize('2025-03-26'), { token: await make() });
      assert.equal(status, expected, name);
    }
  });
});

describe('statistics and push tokens', () => {
  let stack;
  let token;
  before(async () => {
    stack = await startStack({ quiet: true });
    token = (await signInTokens(stack.issuer)).access_token;
  });
  after(() => stack?.close());

  it('serves the statistics without credentials', async () => {
    const res = await fetch(`${stack.mcpBaseUrl}/api/stats`);
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { articles: { topics: 5, projects: 3 }, skills: { total: 6 }, news: { latest_date: '2025-08-18' } });
  });

  it('records push-token registrations of the signed-in user', async () => {
    const pushUrl = `${stack.mcpBaseUrl}/push-token`;
    const send = (method, body, bearer = token) => fetch(pushUrl, {
      method,
      headers: { 'content-type': 'application/json', ...(bearer ? { authorization: `Bearer ${bearer}` } : {}) },
      body: JSON.stringify(body),
    });
    const registrations = async () => (await fetch(`${stack.mcpBaseUrl}/test/push-tokens`)).json();

    assert.equal((await send('POST', { token: '0a1b2c', platform: 'macos' }, null)).status, 401);
    assert.equal((await send('POST', { token: '', platform: 'macos' })).status, 400);
    assert.deepEqual(await registrations(), []);

    assert.equal((await send('POST', { token: '0a1b2c', platform: 'macos' })).status, 201);
    const [entry, ...rest] = await registrations();
    assert.deepEqual(rest, []);
    assert.deepEqual({ token: entry.token, platform: entry.platform, sub: entry.sub }, { token: '0a1b2c', platform: 'macos', sub: demo.sub });

    assert.equal((await send('DELETE', { token: '0a1b2c' }, null)).status, 401);
    assert.equal((await registrations()).length, 1);
    assert.equal((await send('DELETE', { token: '0a1b2c' })).status, 200);
    assert.deepEqual(await registrations(), []);
  });

  it('shows the registrations to any loopback address of this machine', async () => {
    const { port } = new URL(stack.mcpBaseUrl);
    for (const localAddress of ['127.0.0.1', '127.0.0.2']) {
      const status = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, path: '/test/push-tokens', localAddress }, (res) => {
          res.resume();
          resolve(res.statusCode);
        }).on('error', reject);
      });
      assert.equal(status, 200, localAddress);
    }
  });
});

describe('keyring helpers', () => {
  // A secret-tool that refuses everything at once, without reading its
  // standard input, as one does when no keyring answers.
  let work;
  let savedPath;
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'devstack-keyring-'));
    const tool = join(work, 'secret-tool');
    writeFileSync(tool, '#!/bin/sh\necho "no keyring here" >&2\nexit 1\n');
    chmodSync(tool, 0o755);
    savedPath = process.env.PATH;
    process.env.PATH = `${work}:${savedPath}`;
  });
  after(() => {
    process.env.PATH = savedPath;
    rmSync(work, { recursive: true, force: true });
  });

  it('report a refused store by its status, also when the secret was never read', async () => {
    // More than a pipe holds: the write outlives the tool.
    await assert.rejects(saveSecret('access_token', 'x'.repeat(1 << 20)), /secret-tool store access_token failed: no keyring here/);
    assert.equal(await loadSecret('access_token'), undefined);
  });
});
