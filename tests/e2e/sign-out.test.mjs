// Sign-out as the proxy sees it: with the credential items removed, the next
// request fails with the sign-in message, the proxy keeps running, and a new
// sign-in makes the same session work again.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  connectThroughProxy, loadSecret, rejectsWithProxyError, replyModes, searchFinds, signInMessage,
  signInToKeyring, signOut, startStack,
} from './support.mjs';

for (const replyMode of replyModes) {
  describe(`sign-out (server replies as ${replyMode})`, () => {
    let stack;
    let connection;

    before(async () => {
      stack = await startStack({ quiet: true, replyMode });
      await signInToKeyring({ issuer: stack.issuer });
      connection = await connectThroughProxy({ mcpUrl: stack.mcpUrl });
      await searchFinds(connection.client, 'MCP', 'topic-mcp-streamable-http');
    });
    after(async () => {
      await connection?.client.close();
      await stack?.close();
      await signOut();
    });

    it('fails the next requests with the sign-in message', async () => {
      await signOut();
      assert.equal(await loadSecret('access_token'), undefined);
      assert.equal(await loadSecret('refresh_token'), undefined);

      await rejectsWithProxyError(connection.client.callTool({ name: 'search_articles', arguments: { query: 'MCP' } }), signInMessage);
      await rejectsWithProxyError(connection.client.listTools(), signInMessage);
      // A notification has no reply to fail; it must not upset what follows.
      await connection.client.notification({ method: 'notifications/cancelled', params: { requestId: 9999, reason: 'nothing to cancel' } });
      await rejectsWithProxyError(connection.client.listTools(), signInMessage);
    });

    it('keeps the proxy and the session usable for the next sign-in', async () => {
      assert.equal(connection.transport.pid !== null && process.kill(connection.transport.pid, 0), true);
      await signInToKeyring({ issuer: stack.issuer });
      await searchFinds(connection.client, 'keyring', 'topic-secret-service');
      assert.equal(stack.mcpSessions.size, 1);
    });
  });
}
