// The MCP revisions through the proxy: each official client (the v1 SDK's,
// and the v2 SDK's in its default legacy mode, with `auto` negotiation and
// pinned to 2026-07-28) against each server of the dev stack (the v1 SDK's
// stateful one, and the v2 SDK's with the 2025 fallback, modern only, and
// with 2025 sessions). Every pair runs the same steps directly over HTTP
// with the token and then through the proxy: it connects, lists and calls
// tools (the one whose argument travels as a header, where the server has
// it), and agrees on the same protocol version both ways. A pair that cannot
// work even directly must fail through the proxy with the same error.
// Last, a subscriptions/listen stream through the proxy delivers a change
// notification while other calls go on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { loadSecret, searchFinds, signInToKeyring, signOut, startStack, textOf } from './support.mjs';
import {
  Client, ClientV2, StdioClientTransportV2, StreamableHTTPClientTransport, StreamableHTTPClientTransportV2,
} from '../../devstack/lib/mcp-sdk.mjs';
import { connectThroughProxy, proxyPath } from '../../devstack/lib/proxy-client.mjs';

const modernRevision = '2026-07-28';

// era: the one the client speaks, or 'auto' for the one the server offers.
const clients = [
  { name: 'v1 client', sdk: 'v1', era: 'legacy' },
  { name: 'v2 client (default: legacy)', sdk: 'v2', options: {}, era: 'legacy' },
  { name: 'v2 client (auto)', sdk: 'v2', options: { versionNegotiation: { mode: 'auto' } }, era: 'auto' },
  { name: `v2 client (pinned to ${modernRevision})`, sdk: 'v2', options: { versionNegotiation: { mode: { pin: modernRevision } } }, era: 'modern' },
];

// endpoint: the key in the stack's mcpUrls; eras: what it serves.
const servers = [
  { name: 'v1 server (sessions)', endpoint: 'v1', eras: ['legacy'], regionTool: false },
  { name: 'v2 server (2025 fallback)', endpoint: 'v2', eras: ['legacy', 'modern'], regionTool: true },
  { name: 'v2 server (modern only)', endpoint: 'v2Modern', eras: ['modern'], regionTool: true },
  { name: 'v2 server (2025 sessions)', endpoint: 'v2Sessions', eras: ['legacy', 'modern'], regionTool: true },
];

// The era the pair ends up in, or undefined when it has none in common.
function eraOf(client, server) {
  if (client.era === 'auto') return server.eras.includes('modern') ? 'modern' : 'legacy';
  return server.eras.includes(client.era) ? client.era : undefined;
}

const clientInfo = { name: 'revisions', version: '1.0.0' };

// A connected client, directly (`token` given) or through the proxy, and
// the protocol version it agreed on.
async function connect(client, url, token) {
  const requestInit = { headers: { Authorization: `Bearer ${token}` } };
  if (client.sdk === 'v1') {
    if (token) {
      const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit });
      const sdkClient = new Client(clientInfo);
      await sdkClient.connect(transport);
      return { client: sdkClient, version: transport.protocolVersion };
    }
    // The v1 client keeps the version to itself: read it off the reply.
    let version;
    const onMessage = (direction, message) => {
      if (direction === '<-' && message.result?.protocolVersion) version = message.result.protocolVersion;
    };
    const { client: sdkClient } = await connectThroughProxy({ mcpUrl: url, clientName: clientInfo.name, onMessage });
    return { client: sdkClient, version };
  }
  const transport = token
    ? new StreamableHTTPClientTransportV2(new URL(url), { requestInit })
    : new StdioClientTransportV2({ command: proxyPath(), args: ['-server', url], env: { ...process.env } });
  const sdkClient = new ClientV2(clientInfo, client.options);
  await sdkClient.connect(transport);
  return { client: sdkClient, version: sdkClient.getNegotiatedProtocolVersion() };
}

async function exercise(client, server) {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.ok(names.includes('search_articles'), names.join(', '));
  assert.equal(names.includes('service_status'), server.regionTool, names.join(', '));
  await searchFinds(client, 'PKCE', 'topic-oidc-pkce');
  if (!server.regionTool) return;
  // On 2026-07-28 the region also goes in Mcp-Param-Region, Base64-encoded
  // when it is not plain ASCII; the server refuses a call whose header
  // disagrees with the argument.
  for (const region of ['eu-west', '臺北']) {
    const result = await client.callTool({ name: 'service_status', arguments: { region } });
    assert.notEqual(result.isError, true, textOf(result));
    assert.match(textOf(result), new RegExp(`^區域 ${region}：`));
  }
}

// The JSON-RPC error a failed connect carries: as it is through stdio, or
// the reply body inside the SDK's HTTP error when connecting directly.
function rpcErrorOf(error) {
  if (Number.isInteger(error.code) && error.code < 0) {
    return { code: error.code, message: error.message.replace(/^MCP error -?\d+: /, ''), data: error.data };
  }
  const body = error.data?.text ?? error.message.slice(error.message.indexOf('{'));
  let reply;
  try {
    reply = JSON.parse(body);
  } catch {
    assert.fail(`not a JSON-RPC error: ${error.message}`);
  }
  return reply.error;
}

async function connectFailure(client, url, token) {
  try {
    const { client: connected } = await connect(client, url, token);
    await connected.close();
  } catch (error) {
    return error;
  }
  assert.fail('connected, but the pair has no revision in common');
}

describe('MCP revisions: each client against each server, directly and through the proxy', () => {
  let stack;
  let token;
  before(async () => {
    stack = await startStack({ quiet: true });
    await signInToKeyring({ issuer: stack.issuer });
    token = await loadSecret('access_token');
  });
  after(async () => {
    await stack?.close();
    await signOut();
  });

  for (const server of servers) {
    for (const client of clients) {
      const era = eraOf(client, server);
      describe(`${client.name} → ${server.name}`, () => {
        const url = () => stack.mcpUrls[server.endpoint];
        if (era) {
          let directVersion;
          it('works directly', async () => {
            const { client: connected, version } = await connect(client, url(), token);
            try {
              assert.equal(version === modernRevision, era === 'modern', `negotiated ${version}`);
              await exercise(connected, server);
              directVersion = version;
            } finally {
              await connected.close();
            }
          });
          it('works through the proxy, on the version it gets directly', async () => {
            assert.ok(directVersion, 'the direct connection did not work');
            const { client: connected, version } = await connect(client, url());
            try {
              assert.equal(version, directVersion);
              await exercise(connected, server);
            } finally {
              await connected.close();
            }
          });
        } else if (server.eras.includes('modern')) {
          // A 2025 client at a server that serves 2026-07-28 only.
          let directError;
          it('is refused directly with the unsupported-version error', async () => {
            const error = rpcErrorOf(await connectFailure(client, url(), token));
            assert.equal(error.code, -32022, JSON.stringify(error));
            assert.deepEqual(error.data?.supported, [modernRevision]);
            directError = error;
          });
          it('is refused through the proxy with the same error', async () => {
            assert.ok(directError, 'the direct connection was not refused as expected');
            assert.deepEqual(rpcErrorOf(await connectFailure(client, url())), directError);
          });
        } else {
          // A client pinned to 2026-07-28 at a 2025-only server: its probe
          // finds no modern server, and it gives up without a fallback.
          let directError;
          it('fails directly', async () => {
            const error = await connectFailure(client, url(), token);
            assert.equal(error.code, 'ERA_NEGOTIATION_FAILED', error.message);
            directError = error;
          });
          it('fails through the proxy the same way', async () => {
            assert.ok(directError, 'the direct connection did not fail');
            const error = await connectFailure(client, url());
            assert.equal(error.constructor, directError.constructor, error.message);
            assert.equal(error.code, directError.code, error.message);
          });
        }
      });
    }
  }

  // The v2 client pinned to 2026-07-28 at the modern-only server: a listen
  // stream stays open while other calls come and go, and hears of a change.
  for (const route of ['directly', 'through the proxy']) {
    it(`a subscriptions/listen stream ${route} delivers a notification and holds up no call`, async () => {
      const client = clients.find((c) => c.era === 'modern');
      const { client: connected } = await connect(client, stack.mcpUrls.v2Modern, route === 'directly' ? token : undefined);
      try {
        let notified;
        const notification = new Promise((resolve) => { notified = resolve; });
        connected.setNotificationHandler('notifications/tools/list_changed', (n) => notified(n));
        const subscription = await connected.listen({ toolsListChanged: true });
        assert.equal(subscription.honoredFilter.toolsListChanged, true);
        await within(searchFinds(connected, 'PKCE', 'topic-oidc-pkce'), 'a tools/call while the stream is open');
        const announced = await within(connected.callTool({ name: 'announce_tools_changed', arguments: {} }), 'the announcing call');
        assert.notEqual(announced.isError, true, textOf(announced));
        await within(notification, 'notifications/tools/list_changed on the stream');
        await subscription.close();
        assert.equal(await subscription.closed, 'local');
      } finally {
        await connected.close();
      }
    });
  }
});

// A call that is stuck behind the stream would otherwise hang the test
// until its time runs out, saying nothing about what waited.
function within(promise, what, ms = 10_000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}
