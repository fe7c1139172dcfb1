// The MCP server unreachable: the proxy answers each request with an "http:"
// error reply and goes on with the next message; once the server is back,
// the same session carries on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  connectThroughProxy, rejectsWithProxyError, replyModes, searchFinds, signInToKeyring, signOut, startStack,
} from './support.mjs';

const isTransportError = (message) => assert.match(message, /^http: ./);

for (const replyMode of replyModes) {
  describe(`server unreachable (server replies as ${replyMode})`, () => {
    let stack;
    let connection;

    before(async () => {
      stack = await startStack({ quiet: true, replyMode });
      await signInToKeyring({ issuer: stack.issuer });
      connection = await connectThroughProxy({ mcpUrl: stack.mcpUrl });
      await searchFinds(connection.client, 'JWT', 'topic-jwt-claims');
    });
    after(async () => {
      await connection?.client.close();
      await stack?.close();
      await signOut();
    });

    it('answers every request with an http error while the server is down', async () => {
      await stack.suspendMcp();
      await rejectsWithProxyError(connection.client.callTool({ name: 'latest_news', arguments: {} }), isTransportError);
      await rejectsWithProxyError(connection.client.listTools(), isTransportError);
      assert.ok(connection.log.some((line) => line.includes('[proxy]') && line.includes('http: ')), connection.log.join('\n'));
    });

    it('goes on with the next message once the server is back', async () => {
      await stack.resumeMcp();
      await searchFinds(connection.client, '儀表板', 'project-menu-dashboard');
      assert.equal(stack.mcpSessions.size, 1);
    });
  });
}
