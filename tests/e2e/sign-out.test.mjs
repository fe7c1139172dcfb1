// Sign-out as the proxy sees it: with the credential items removed, the next
// request fails with the sign-in message, the proxy keeps running, and a new
// sign-in makes the same session work again.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  loadSecret, rejectsWithProxyError, replyModes, searchFinds, signInMessage, signInToKeyring,
  signOut, useSignedInSession,
} from './support.mjs';

for (const replyMode of replyModes) {
  describe(`sign-out (server replies as ${replyMode})`, () => {
    const session = useSignedInSession(replyMode);
    before(async () => {
      await searchFinds(session.connection.client, 'MCP', 'topic-mcp-streamable-http');
    });

    it('fails the next requests with the sign-in message', async () => {
      await signOut();
      assert.equal(await loadSecret('access_token'), undefined);
      assert.equal(await loadSecret('refresh_token'), undefined);

      await rejectsWithProxyError(session.connection.client.callTool({ name: 'search_articles', arguments: { query: 'MCP' } }), signInMessage);
      await rejectsWithProxyError(session.connection.client.listTools(), signInMessage);
      // A notification has no reply to fail; it must not upset what follows.
      await session.connection.client.notification({ method: 'notifications/cancelled', params: { requestId: 9999, reason: 'nothing to cancel' } });
      await rejectsWithProxyError(session.connection.client.listTools(), signInMessage);
    });

    it('keeps the proxy and the session usable for the next sign-in', async () => {
      assert.equal(session.connection.transport.pid !== null && process.kill(session.connection.transport.pid, 0), true);
      await signInToKeyring({ issuer: session.stack.issuer });
      await searchFinds(session.connection.client, 'keyring', 'topic-secret-service');
      assert.equal(session.stack.mcpSessions.size, 1);
    });
  });
}
