// Many messages at once, as assistants send them: the official SDK client
// through the built proxy to an official SDK server with tools that show
// whether calls run together, whether a cancellation arrives while its call
// runs, and whether a server's request inside a call gets its answer.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { connectThroughProxy } from '../../devstack/lib/proxy-client.mjs';
import {
  ElicitRequestSchema, ElicitResultSchema, McpServer, StreamableHTTPServerTransport, z,
} from '../../devstack/lib/mcp-sdk.mjs';

const parallelCalls = 8;

// A stateful Streamable HTTP server on 127.0.0.1; `json` picks plain JSON
// replies over event streams.
async function startToolServer({ json }) {
  const transports = new Map();
  let running = 0;
  let allRunning;
  const allStarted = new Promise((resolve) => { allRunning = resolve; });
  const cancellations = [];

  // Tools without arguments get the request's context as their only parameter.
  function tools() {
    const mcp = new McpServer({ name: 'concurrency', version: '1.0.0' }, { capabilities: {} });
    // Answers once every parallel call is running, or after 5 s.
    mcp.registerTool('together', { inputSchema: { n: z.number() } }, async () => {
      running += 1;
      if (running === parallelCalls) allRunning();
      const together = await Promise.race([allStarted.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000).unref())]);
      return { content: [{ type: 'text', text: JSON.stringify({ together }) }] };
    });
    // Runs until cancelled (or 10 s), and tells the test which it was.
    mcp.registerTool('until_cancelled', {}, async (extra) => {
      const cancelled = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), 10_000);
        extra.signal.addEventListener('abort', () => { clearTimeout(timer); resolve(true); });
      });
      cancellations.push(cancelled);
      return { content: [{ type: 'text', text: String(cancelled) }] };
    });
    // Asks the user through the client, inside the call.
    mcp.registerTool('ask_region', {}, async (extra) => {
      const answer = await extra.sendRequest(
        { method: 'elicitation/create', params: { message: 'Which region?', requestedSchema: { type: 'object', properties: { region: { type: 'string' } } } } },
        ElicitResultSchema,
      );
      return { content: [{ type: 'text', text: JSON.stringify(answer) }] };
    });
    return mcp;
  }

  const server = createServer(async (req, res) => {
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: randomUUID,
        enableJsonResponse: json,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await tools().connect(transport);
    }
    await transport.handleRequest(req, res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    cancellations,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

for (const json of [true, false]) {
  describe(`many messages at once through the proxy (server replies as ${json ? 'json' : 'sse'})`, () => {
    let server;
    let connection;
    before(async () => {
      server = await startToolServer({ json });
      connection = await connectThroughProxy({ mcpUrl: server.url, capabilities: { elicitation: {} } });
      connection.client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { region: 'eu' } }));
    });
    after(async () => {
      await connection?.client.close();
      await server?.close();
    });

    it(`runs ${parallelCalls} parallel tool calls together`, async () => {
      const results = await Promise.all(
        Array.from({ length: parallelCalls }, (_, n) => connection.client.callTool({ name: 'together', arguments: { n } })),
      );
      for (const result of results) assert.deepEqual(JSON.parse(result.content[0].text), { together: true });
    });

    it('delivers a cancellation while its call runs', async () => {
      const controller = new AbortController();
      const call = connection.client.callTool({ name: 'until_cancelled', arguments: {} }, undefined, { signal: controller.signal });
      // The call is at the server once another request has made the round trip.
      await connection.client.listTools();
      controller.abort('the user pressed stop');
      await assert.rejects(call);
      const deadline = Date.now() + 10_000;
      while (server.cancellations.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(server.cancellations, [true]);
    });

    // A server's request rides the call's own event stream; with plain JSON
    // replies it would need the session's GET stream instead.
    it('answers a server request inside the call', { skip: json && 'JSON replies carry no server requests' }, async () => {
      const result = await connection.client.callTool({ name: 'ask_region', arguments: {} });
      assert.deepEqual(JSON.parse(result.content[0].text), { action: 'accept', content: { region: 'eu' } });
    });
  });
}
