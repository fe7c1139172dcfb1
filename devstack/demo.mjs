#!/usr/bin/env node
// The demo run inside a private session (scripts/demo.sh): starts the dev
// stack, signs the demo user in and stores the tokens in the keyring, then
// drives one MCP session through wistmoor-proxy with the MCP SDK's client
// over stdio, printing the exchange, and stops everything it started.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { signInToKeyring } from './lib/keyring-sign-in.mjs';
import { connectThroughProxy, proxyPath } from './lib/proxy-client.mjs';
import { defaults } from './lib/settings.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'wistmoor-demo-'));
const portFile = join(work, 'stack.json');
const stackLog = join(work, 'stack.log');
let stack;
let connection;

const heading = (text) => console.log(`\n== ${text} ==`);
const indent = (text, by = '     ') => text.split('\n').map((line) => by + line).join('\n');
const short = (value, max = 160) => {
  const text = JSON.stringify(value);
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
};

async function startDevStack() {
  const logFd = openSync(stackLog, 'w');
  stack = spawn(process.execPath, [join(here, 'start.mjs'), '--port-file', portFile], {
    stdio: ['ignore', logFd, logFd],
  });
  const exited = new Promise((resolve) => stack.once('exit', resolve));
  for (let i = 0; i < 150; i++) {
    if (existsSync(portFile)) return JSON.parse(readFileSync(portFile, 'utf8'));
    if (stack.exitCode !== null) break;
    await Promise.race([sleep(100), exited]);
  }
  throw new Error('the dev stack did not start');
}

async function stopDevStack() {
  if (!stack || stack.exitCode !== null) return;
  const exited = new Promise((resolve) => stack.once('exit', resolve));
  stack.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
  if (stack.exitCode === null) stack.kill('SIGKILL');
}

// Renders one JSON-RPC message of the session for people to read.
const pending = new Map();
function show(direction, message) {
  if (direction === '->') {
    if ('id' in message) pending.set(message.id, message);
    const params = message.params && Object.keys(message.params).length ? `  ${short(message.params)}` : '';
    const what = message.method === 'tools/call' ? `tools/call ${message.params.name}  ${short(message.params.arguments)}` : `${message.method}${params}`;
    console.log(`  → ${what}`);
    return;
  }
  const request = pending.get(message.id);
  pending.delete(message.id);
  if (message.error) {
    console.log(`  ← error ${message.error.code}: ${message.error.message}`);
  } else if (request?.method === 'initialize') {
    const { serverInfo, protocolVersion } = message.result;
    console.log(`  ← server ${serverInfo.name} ${serverInfo.version}, protocol ${protocolVersion}`);
  } else if (request?.method === 'tools/list') {
    console.log(`  ← ${message.result.tools.length} tools:`);
    for (const tool of message.result.tools) console.log(`       ${tool.name.padEnd(16)} ${tool.title ?? ''}  ${tool.description}`);
  } else if (request?.method === 'tools/call') {
    const text = message.result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
    console.log(`  ← ${message.result.isError ? 'tool error' : 'result'}:\n${indent(text)}`);
  } else {
    console.log(`  ← ${short(message)}`);
  }
}

async function main() {
  const proxy = proxyPath();

  heading('1. Dev stack (OpenID Connect provider + knowledge-base MCP server)');
  const info = await startDevStack();
  console.log(`  issuer:       ${info.issuer}`);
  console.log(`  MCP endpoint: ${info.mcpUrl}  (replies as ${info.replyMode})`);

  heading(`2. Sign-in as the demo user "${defaults.demoUser.username}" (authorization code + PKCE)`);
  const reply = await signInToKeyring({ issuer: info.issuer });
  const claims = JSON.parse(Buffer.from(reply.access_token.split('.')[1], 'base64url'));
  console.log(`  signed in: ${claims.email} (sub ${claims.sub})`);
  console.log(`  access token valid for ${reply.expires_in} s; access and refresh token stored in the keyring`);

  heading(`3. MCP session: SDK client → ${relative(process.cwd(), proxy) || proxy} -server ${info.mcpUrl}`);
  connection = await connectThroughProxy({ mcpUrl: info.mcpUrl, clientName: 'wistmoor-demo', onMessage: show });
  const { client } = connection;
  await client.listTools();
  await client.callTool({ name: 'search_articles', arguments: { query: 'token' } });
  await client.callTool({ name: 'latest_news', arguments: { limit: 2 } });
}

const watchdog = setTimeout(() => {
  console.error('demo: took longer than 50 s, stopping');
  stack?.kill('SIGKILL');
  process.exit(1);
}, 50_000);

let status = 0;
try {
  await main();
} catch (error) {
  status = 1;
  console.error(`\ndemo failed: ${error.message}`);
  if (connection?.log.length) console.error(`proxy log:\n${indent(connection.log.join('\n'), '  ')}`);
  if (existsSync(stackLog)) console.error(`dev stack log:\n${indent(readFileSync(stackLog, 'utf8').trimEnd(), '  ')}`);
} finally {
  await connection?.client.close().catch(() => {});
  await stopDevStack();
  rmSync(work, { recursive: true, force: true });
  clearTimeout(watchdog);
}
if (status === 0) heading('Done: the proxy and the dev stack are stopped');
process.exit(status);
