// The MCP SDK's v2 client, in its default and its `auto` version
// negotiation (which probes with server/discover first), through the built
// proxy against the dev stack: it connects, lists and calls tools, calls in
// parallel, and agrees on the same protocol version as when it connects to
// the server directly.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { loadSecret, replyModes, signInToKeyring, signOut, startStack, textOf } from './support.mjs';
import { ClientV2, StdioClientTransportV2, StreamableHTTPClientTransportV2 } from '../../devstack/lib/mcp-sdk.mjs';
import { proxyPath } from '../../devstack/lib/proxy-client.mjs';

const negotiation = { default: {}, auto: { versionNegotiation: { mode: 'auto' } } };

async function connected(transport, options) {
  const client = new ClientV2({ name: 'sdk-v2', version: '1.0.0' }, options);
  await client.connect(transport);
  return client;
}

for (const replyMode of replyModes) {
  describe(`the v2 SDK client through the proxy (server replies as ${replyMode})`, () => {
    let stack;
    before(async () => {
      stack = await startStack({ quiet: true, replyMode });
      await signInToKeyring({ issuer: stack.issuer });
    });
    after(async () => {
      await stack?.close();
      await signOut();
    });

    for (const [name, options] of Object.entries(negotiation)) {
      it(`${name} negotiation: tools, parallel calls, and the version it gets directly`, async () => {
        const proxied = await connected(
          new StdioClientTransportV2({ command: proxyPath(), args: ['-server', stack.mcpUrl], env: { ...process.env } }),
          options,
        );
        try {
          const { tools } = await proxied.listTools();
          assert.ok(tools.some((t) => t.name === 'search_articles'));
          const results = await Promise.all(
            ['token', 'PKCE', 'JWT'].map((query) => proxied.callTool({ name: 'search_articles', arguments: { query } })),
          );
          for (const result of results) assert.notEqual(result.isError, true, textOf(result));

          const token = await loadSecret('access_token');
          const direct = await connected(
            new StreamableHTTPClientTransportV2(new URL(stack.mcpUrl), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }),
            options,
          );
          try {
            assert.equal(proxied.getNegotiatedProtocolVersion(), direct.getNegotiatedProtocolVersion());
          } finally {
            await direct.close();
          }
        } finally {
          await proxied.close();
        }
      });
    }
  });
}
