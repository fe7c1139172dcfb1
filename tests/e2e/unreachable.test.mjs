// The MCP server unreachable: the proxy answers each request with an "http:"
// error reply and goes on with the next message; once the server is back,
// the same session carries on.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  rejectsWithProxyError, replyModes, searchFinds, useSignedInSession,
} from './support.mjs';

const isTransportError = (message) => assert.match(message, /^http: ./);

for (const replyMode of replyModes) {
  describe(`server unreachable (server replies as ${replyMode})`, () => {
    const session = useSignedInSession(replyMode);
    before(async () => {
      await searchFinds(session.connection.client, 'JWT', 'topic-jwt-claims');
    });

    it('answers every request with an http error while the server is down', async () => {
      await session.stack.suspendMcp();
      await rejectsWithProxyError(session.connection.client.callTool({ name: 'latest_news', arguments: {} }), isTransportError);
      await rejectsWithProxyError(session.connection.client.listTools(), isTransportError);
      assert.ok(session.connection.log.some((line) => line.includes('[proxy]') && line.includes('http: ')), session.connection.log.join('\n'));
    });

    it('goes on with the next message once the server is back', async () => {
      await session.stack.resumeMcp();
      await searchFinds(session.connection.client, '儀表板', 'project-menu-dashboard');
      assert.equal(session.stack.mcpSessions.size, 1);
    });
  });
}
