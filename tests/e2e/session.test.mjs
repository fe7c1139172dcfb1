// A whole MCP session through wistmoor-proxy against the dev stack, with the
// MCP SDK's client on the proxy's stdio, in both reply modes of the server.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  replyModes, searchFinds, textOf, useSignedInSession,
} from './support.mjs';

for (const replyMode of replyModes) {
  describe(`MCP session through the proxy (server replies as ${replyMode})`, () => {
    const session = useSignedInSession(replyMode);

    it('initializes with the knowledge-base server', () => {
      assert.deepEqual(session.connection.client.getServerVersion(), { name: 'wistmoor-knowledge-base', version: '0.1.0' });
      assert.ok(session.connection.client.getServerCapabilities().tools);
    });

    it('lists the tools and calls them', async () => {
      const { tools } = await session.connection.client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), ['get_article', 'latest_news', 'search_articles']);

      await searchFinds(session.connection.client, 'PKCE', 'topic-oidc-pkce');
      const article = await session.connection.client.callTool({ name: 'get_article', arguments: { id: 'topic-oidc-pkce' } });
      assert.match(textOf(article), /^# 桌面應用程式的 OIDC 登入與 PKCE/);
      const news = await session.connection.client.callTool({ name: 'latest_news', arguments: { limit: 1 } });
      assert.match(textOf(news), /^2025-08-18 /);
    });

    it('relays a tool error and a protocol error as replies, and goes on', async () => {
      const missing = await session.connection.client.callTool({ name: 'get_article', arguments: { id: 'no-such-article' } });
      assert.equal(missing.isError, true);
      assert.match(textOf(missing), /no-such-article/);
      // The server has no resources: its "method not found" error reply
      // reaches the client unchanged.
      await assert.rejects(session.connection.client.listResources(), (error) => error.code === -32601);
      await searchFinds(session.connection.client, 'keyring', 'topic-secret-service');
    });

    it('carries one server session from initialize to the last call', () => {
      // Every request after initialize went to the session the server
      // handed out: there is exactly one, and it saw the whole exchange.
      const sessions = [...session.stack.mcpSessions.values()];
      assert.equal(sessions.length, 1);
      const { methods } = sessions[0];
      assert.deepEqual(methods.slice(0, 3), ['initialize', 'notifications/initialized', 'tools/list']);
      assert.equal(methods.filter((m) => m === 'tools/call').length, 5);
      assert.ok(methods.includes('resources/list'));
    });

  });
}
