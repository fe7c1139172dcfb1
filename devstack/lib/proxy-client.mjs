// The official MCP SDK client talking to wistmoor-proxy over stdio, as an
// AI assistant would: the proxy is started as a local stdio MCP server with
// the MCP endpoint on its command line.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// WISTMOOR_BIN_DIR (set by the test runner) or the build tree's bin/.
export function proxyPath() {
  const binDir = process.env.WISTMOOR_BIN_DIR ?? join(repoRoot, 'build', 'bin');
  const path = join(binDir, 'wistmoor-proxy');
  if (!existsSync(path)) throw new Error(`wistmoor-proxy not found at ${path}: build it with scripts/build.sh`);
  return path;
}

// Hands every JSON-RPC message that passes to `onMessage(direction, message)`
// ('->' sent to the proxy, '<-' received from it), then on to the client.
class WatchedTransport {
  constructor(inner, onMessage) {
    this.inner = inner;
    this.onMessage = onMessage;
  }

  async start() {
    this.inner.onmessage = (message, extra) => {
      this.onMessage('<-', message);
      this.onmessage?.(message, extra);
    };
    this.inner.onclose = () => this.onclose?.();
    this.inner.onerror = (error) => this.onerror?.(error);
    await this.inner.start();
  }

  async send(message, options) {
    this.onMessage('->', message);
    await this.inner.send(message, options);
  }

  async close() {
    await this.inner.close();
  }
}

// Starts the proxy for `mcpUrl` and connects an SDK client through it (which
// runs initialize and notifications/initialized). Connecting fails like any
// request does when the proxy answers initialize with an error reply.
// `capabilities` are the client's own (elicitation, say). Returns the
// client, the stdio transport (its `pid` is the proxy's) and the proxy's
// standard-error lines, collected as they arrive.
export async function connectThroughProxy({ mcpUrl, clientName = 'wistmoor-devstack', capabilities = {}, onLog, onMessage } = {}) {
  const transport = new StdioClientTransport({
    command: proxyPath(),
    args: ['-server', mcpUrl],
    // The whole environment: the proxy needs the session bus to reach the
    // keyring, which the SDK's default environment leaves out.
    env: { ...process.env },
    stderr: 'pipe',
  });
  const log = [];
  let pending = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      log.push(line);
      onLog?.(line);
    }
  });
  const client = new Client({ name: clientName, version: '0.1.0' }, { capabilities });
  await client.connect(onMessage ? new WatchedTransport(transport, onMessage) : transport);
  return { client, transport, log };
}
