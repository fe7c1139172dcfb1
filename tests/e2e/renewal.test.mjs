// Token renewal as the proxy sees it: the proxy reads the keyring for every
// message, so an expired token fails with the sign-in message and a token
// renewed by a refresh grant works from the very next message, without
// restarting the proxy.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  claimsOf, loadSecret, refreshInKeyring, rejectsWithProxyError, replyModes, searchFinds,
  signInMessage, useSignedInSession, waitUntilExpired,
} from './support.mjs';

// Long enough for the sign-in and the first messages, short enough to wait for.
const accessTokenTtl = 4;

for (const replyMode of replyModes) {
  describe(`renewal with a ${accessTokenTtl} s access token (server replies as ${replyMode})`, () => {
    const session = useSignedInSession(replyMode, { accessTokenTtl });
    let firstToken;
    before(async () => {
      firstToken = await loadSecret('access_token');
    });

    it('works while the token is valid', async () => {
      await searchFinds(session.connection.client, 'token', 'topic-token-renewal');
    });

    it('answers with the sign-in message once the token has expired', async () => {
      await waitUntilExpired(firstToken);
      await rejectsWithProxyError(session.connection.client.callTool({ name: 'latest_news', arguments: {} }), signInMessage);
      await rejectsWithProxyError(session.connection.client.listTools(), signInMessage);
    });

    it('uses the renewed token from the very next message', async () => {
      await refreshInKeyring({ issuer: session.stack.issuer });
      const renewed = await loadSecret('access_token');
      assert.notEqual(renewed, firstToken);
      assert.ok(claimsOf(renewed).exp > claimsOf(firstToken).exp);

      await searchFinds(session.connection.client, 'PKCE', 'topic-oidc-pkce');
      // Still the same proxy process and the same server session.
      assert.equal(session.stack.mcpSessions.size, 1);
    });

    it('never writes a token to the proxy log', async () => {
      assert.ok(session.connection.log.length > 0, 'the failed messages are logged');
      const secrets = [firstToken, await loadSecret('access_token'), await loadSecret('refresh_token')];
      for (const line of session.connection.log) {
        for (const secret of secrets) assert.ok(!line.includes(secret), `token in log line: ${line.slice(0, 80)}`);
      }
    });
  });
}
