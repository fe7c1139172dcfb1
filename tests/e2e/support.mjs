// Shared pieces of the end-to-end tests: the dev stack in this process, the
// keyring of the private test session, and the MCP SDK client speaking
// stdio to wistmoor-proxy.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStack } from '../../devstack/lib/stack.mjs';
import { signInToKeyring } from '../../devstack/lib/keyring-sign-in.mjs';
import { signOut } from '../../devstack/lib/keyring.mjs';
import { connectThroughProxy } from '../../devstack/lib/proxy-client.mjs';

export { startStack, signInToKeyring, signOut, connectThroughProxy };
export { refreshInKeyring } from '../../devstack/lib/keyring-sign-in.mjs';
export { loadSecret, saveSecret } from '../../devstack/lib/keyring.mjs';

// For the enclosing describe block: a dev stack, the demo user signed in to
// the keyring, and the SDK client connected through the proxy; all ended and
// signed out afterwards. The returned object's `stack` and `connection` are
// set once the block's first hook has run.
export function useSignedInSession(replyMode, stackOptions = {}) {
  const session = {};
  before(async () => {
    session.stack = await startStack({ quiet: true, replyMode, ...stackOptions });
    await signInToKeyring({ issuer: session.stack.issuer });
    session.connection = await connectThroughProxy({ mcpUrl: session.stack.mcpUrl });
  });
  after(async () => {
    await session.connection?.client.close();
    await session.stack?.close();
    await signOut();
  });
  return session;
}

export const replyModes = ['json', 'sse'];

// What the proxy answers when the server says 401.
export const signInMessage = '認證失敗（401）：請在 WistmoorAuth.app 重新登入';

// The JSON-RPC error reply with code -32603 as the SDK client surfaces it.
export async function rejectsWithProxyError(promise, check) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.code, -32603, `expected code -32603, got ${error.code}: ${error.message}`);
    const prefix = 'MCP error -32603: ';
    assert.ok(error.message.startsWith(prefix), error.message);
    const message = error.message.slice(prefix.length);
    if (typeof check === 'string') assert.equal(message, check);
    else check(message);
    return true;
  });
}

export function claimsOf(jwt) {
  return JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString('utf8'));
}

// Waits until the wall clock is past the token's expiry (its exp claim), so
// the server must reject it.
export async function waitUntilExpired(jwt) {
  const exp = claimsOf(jwt).exp;
  while (Date.now() / 1000 <= exp + 0.05) await sleep(100);
}

export function textOf(result) {
  return result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
}

// A tools/call that must succeed with text naming the article.
export async function searchFinds(client, query, articleId) {
  const result = await client.callTool({ name: 'search_articles', arguments: { query } });
  assert.notEqual(result.isError, true, textOf(result));
  assert.match(textOf(result), new RegExp(articleId));
}
