// Run by host-environment.sh, inside its private session: the stdio clients
// of the SDK, v1 and v2, start the proxy with their default environment,
// against an SDK server that answers only requests carrying the keyring's
// token.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import {
  Client, ClientV2, McpServer, StdioClientTransport, StdioClientTransportV2, StreamableHTTPServerTransport,
  getDefaultEnvironment,
} from '../../devstack/lib/mcp-sdk.mjs';
import { proxyPath } from '../../devstack/lib/proxy-client.mjs';

const expectedToken = process.env.WISTMOOR_EXPECTED_TOKEN;

describe('the proxy started with the MCP SDK default environment', () => {
  let server;
  let url;
  const seenAuthorization = [];

  before(async () => {
    server = createServer(async (req, res) => {
      seenAuthorization.push(req.headers.authorization ?? '');
      if (req.headers.authorization !== `Bearer ${expectedToken}`) {
        res.writeHead(401).end();
        return;
      }
      const mcp = new McpServer({ name: 'host-environment', version: '1.0.0' });
      mcp.registerTool('ping', { description: 'answers pong' }, async () => ({ content: [{ type: 'text', text: 'pong' }] }));
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
      res.on('close', () => transport.close());
      await mcp.connect(transport);
      await transport.handleRequest(req, res);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    url = `http://127.0.0.1:${server.address().port}/mcp`;
  });
  after(() => server?.close());

  const sdks = {
    v1: { Client, StdioClientTransport },
    v2: { Client: ClientV2, StdioClientTransport: StdioClientTransportV2 },
  };
  for (const [sdk, { Client: SdkClient, StdioClientTransport: SdkStdioTransport }] of Object.entries(sdks)) {
    it(`${sdk}: finds the session bus at /run/user/UID/bus and sends the stored token`, async () => {
      const childEnvironment = getDefaultEnvironment();
      assert.equal(childEnvironment.DBUS_SESSION_BUS_ADDRESS, undefined);
      assert.equal(childEnvironment.XDG_RUNTIME_DIR, undefined);
      seenAuthorization.length = 0;

      const transport = new SdkStdioTransport({ command: proxyPath(), args: ['-server', url], stderr: 'pipe' });
      let log = '';
      transport.stderr.on('data', (chunk) => { log += chunk; });
      const client = new SdkClient({ name: 'host-environment', version: '1.0.0' });
      try {
        await client.connect(transport);
        const result = await client.callTool({ name: 'ping', arguments: {} });
        assert.equal(result.content[0].text, 'pong');
      } catch (error) {
        throw new Error(`${error.message}\nproxy log:\n${log}`);
      } finally {
        await client.close();
      }
      assert.ok(seenAuthorization.length >= 2, 'the server saw the handshake and the call');
      assert.deepEqual(new Set(seenAuthorization), new Set([`Bearer ${expectedToken}`]));
    });
  }
});
