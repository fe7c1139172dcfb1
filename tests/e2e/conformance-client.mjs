// The client that the MCP conformance suite runs for its client scenarios:
// the SDK's client, through wistmoor-proxy, to the suite's server at the URL
// the suite appends to the command line. The scenario's name comes in
// MCP_CONFORMANCE_SCENARIO. The keyring must already hold an access token
// (conformance.test.mjs stores one); the suite's servers do not check it.
import { ElicitRequestSchema } from '../../devstack/lib/mcp-sdk.mjs';
import { connectThroughProxy } from '../../devstack/lib/proxy-client.mjs';

const serverUrl = process.argv[2];
const scenario = process.env.MCP_CONFORMANCE_SCENARIO;

async function callEveryTool(client) {
  const { tools } = await client.listTools();
  for (const tool of tools) await client.callTool({ name: tool.name, arguments: {} });
}

// What each scenario asks of a client once it is connected.
const scenarios = {
  initialize: {
    capabilities: {},
    async run(client) {
      await client.listTools();
    },
  },
  // The server asks, inside a tool call, for a form; the user accepts it
  // without filling anything in, and the client fills in the defaults.
  'elicitation-sep1034-client-defaults': {
    capabilities: { elicitation: { form: { applyDefaults: true } } },
    setUp(client) {
      client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: {} }));
    },
    run: callEveryTool,
  },
  // The tool's response stream ends before the response; the rest comes on
  // a GET with the last event id, after the stream's retry time.
  'sse-retry': {
    capabilities: {},
    run: callEveryTool,
  },
};

async function main() {
  const plan = scenarios[scenario];
  if (!serverUrl || !plan) {
    throw new Error(`usage: MCP_CONFORMANCE_SCENARIO=<${Object.keys(scenarios).join('|')}> conformance-client.mjs <server-url>`);
  }
  const { client } = await connectThroughProxy({
    mcpUrl: serverUrl,
    clientName: 'wistmoor-conformance',
    capabilities: plan.capabilities,
    onLog: (line) => process.stderr.write(`proxy: ${line}\n`),
  });
  plan.setUp?.(client);
  try {
    await plan.run(client);
  } finally {
    await client.close();
  }
}

main().catch((error) => {
  process.stderr.write(`conformance client: ${error.stack ?? error}\n`);
  process.exit(1);
});
