// Token renewal as the proxy sees it: the proxy reads the keyring for every
// message, so an expired token fails with the sign-in message and a token
// renewed by a refresh grant works from the very next message, without
// restarting the proxy.
//
// The session is signed in and connected with the usual token lifetime, so
// that setting it up never races the expiry; the provider then issues
// short-lived tokens for the renewals under test.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  claimsOf, loadSecret, refreshInKeyring, rejectsWithProxyError, replyModes, searchFinds,
  signInMessage, useSignedInSession, waitUntilExpired,
} from './support.mjs';

// Long enough for one renewal and one message, short enough to wait for.
const accessTokenTtl = 4;

// Renews in the keyring and returns the new access token, checking that it
// has the short lifetime.
async function renewShortLived(stack) {
  await refreshInKeyring({ issuer: stack.issuer });
  const token = await loadSecret('access_token');
  const { iat, exp } = claimsOf(token);
  assert.equal(exp - iat, accessTokenTtl);
  return token;
}

for (const replyMode of replyModes) {
  describe(`renewal with ${accessTokenTtl} s access tokens (server replies as ${replyMode})`, () => {
    const session = useSignedInSession(replyMode);
    const tokens = [];
    before(async () => {
      tokens.push(await loadSecret('access_token'));
      session.stack.setAccessTokenTtl(accessTokenTtl);
    });

    it('works while a short-lived token is valid', async () => {
      tokens.push(await renewShortLived(session.stack));
      await searchFinds(session.connection.client, 'token', 'topic-token-renewal');
    });

    it('answers with the sign-in message once the token has expired', async () => {
      await waitUntilExpired(tokens.at(-1));
      await rejectsWithProxyError(session.connection.client.callTool({ name: 'latest_news', arguments: {} }), signInMessage);
      await rejectsWithProxyError(session.connection.client.listTools(), signInMessage);
    });

    it('uses the renewed token from the very next message', async () => {
      const expired = tokens.at(-1);
      const renewed = await renewShortLived(session.stack);
      tokens.push(renewed);
      assert.notEqual(renewed, expired);
      assert.ok(claimsOf(renewed).exp > claimsOf(expired).exp);

      await searchFinds(session.connection.client, 'PKCE', 'topic-oidc-pkce');
      // Still the same proxy process and the same server session.
      assert.equal(session.stack.mcpSessions.size, 1);
    });

    it('never writes a token to the proxy log', async () => {
      assert.ok(session.connection.log.length > 0, 'the failed messages are logged');
      const secrets = [...tokens, await loadSecret('refresh_token')];
      for (const line of session.connection.log) {
        for (const secret of secrets) assert.ok(!line.includes(secret), `token in log line: ${line.slice(0, 80)}`);
      }
    });
  });
}
