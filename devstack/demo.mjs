#!/usr/bin/env node
// The demo run inside a private session (scripts/demo.sh): starts the dev
// stack, signs the demo user in and stores the tokens in the keyring, then
// drives one MCP session through wistmoor-proxy with the MCP SDK's client
// over stdio, printing the exchange, and stops everything it started.
//
// On the session's desktop (a virtual display with a tray panel) the user
// signs in through WistmoorAuth itself: the demo clicks the menu's rows over
// DBusMenu, plays the browser through the provider's login page, shows the
// menu as text and as a screenshot, and in the end signs out and quits from
// the menu. `--no-desktop` (or a session without a display) signs in with a
// script instead.
//
//   node devstack/demo.mjs [--no-desktop]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { signInToKeyring } from './lib/keyring-sign-in.mjs';
import { loadSecret } from './lib/keyring.mjs';
import { clickRow, menuAsText, screenshotOpenMenu, startTrayApp, waitForItem, waitForMenu } from './lib/tray.mjs';
import { connectThroughProxy, proxyPath } from './lib/proxy-client.mjs';
import { defaults } from './lib/settings.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'wistmoor-demo-'));
const portFile = join(work, 'stack.json');
const stackLog = join(work, 'stack.log');
const repoRoot = join(here, '..');
const desktop = !process.argv.includes('--no-desktop') && Boolean(process.env.WISTMOOR_TEST_DISPLAY);
let stack;
let connection;
let app;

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
  // Node takes seconds to load the provider on a busy machine: up to a minute.
  for (let i = 0; i < 600; i++) {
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

async function signInThroughTheTray(info) {
  heading('2. WistmoorAuth in the tray (xfce4-panel on a virtual display)');
  app = startTrayApp({ issuer: info.issuer, mcpBaseUrl: info.mcpBaseUrl, workDir: work });
  const { env } = app;
  const item = await waitForItem(app.pid);
  let rows = await waitForMenu(item, (r) => r.some((row) => row.label === '登入 Zornik 帳號…') &&
    r.some((row) => row.label.includes('\t')), 'the sign-in row and the dashboard');
  console.log(`  signed out, the menu as the panel gets it:\n${menuAsText(rows)}`);

  heading(`3. Sign-in from the menu as the demo user "${defaults.demoUser.username}"`);
  await clickRow(item, '登入 Zornik 帳號…');
  console.log('  clicked "登入 Zornik 帳號…"; the browser signs in on the provider\'s page and hands the redirect back');
  rows = await waitForMenu(item, (r) => r[0]?.label.startsWith('Wistmoor — ') &&
    r.some((row) => row.label === '  MCP Server 連線正常'), 'the signed-in user with the server reachable');
  console.log(`  signed in, server checked:\n${menuAsText(rows)}`);
  const shots = join(repoRoot, 'build', 'demo');
  mkdirSync(shots, { recursive: true });
  await screenshotOpenMenu(item, join(shots, 'menu.png'), env);
  console.log(`  screenshot of the opened menu: ${relative(process.cwd(), join(shots, 'menu.png'))}`);
  return item;
}

async function signOutAndQuitFromTheTray(item) {
  heading('5. Sign-out and quit from the menu');
  await clickRow(item, '登出');
  await waitForMenu(item, (r) => r[0]?.label === 'Wistmoor' && r.some((row) => row.label === '登入 Zornik 帳號…'),
    'the signed-out menu');
  const left = await loadSecret('access_token');
  console.log(`  clicked "登出": the menu is signed out, the keyring ${left ? 'STILL holds' : 'holds no'} access token`);
  if (left) throw new Error('the access token is still in the keyring after sign-out');
  await clickRow(item, '結束');
  const code = await Promise.race([app.exited, sleep(10000).then(() => 'still running')]);
  console.log(`  clicked "結束": WistmoorAuth ended (${code === 0 ? 'exit status 0' : code})`);
  if (code !== 0) throw new Error(`WistmoorAuth did not quit cleanly: ${code}`);
}

async function main() {
  const proxy = proxyPath();

  heading('1. Dev stack (OpenID Connect provider + knowledge-base MCP server)');
  const info = await startDevStack();
  console.log(`  issuer:       ${info.issuer}`);
  console.log(`  MCP endpoint: ${info.mcpUrl}  (replies as ${info.replyMode})`);

  let item;
  if (desktop) {
    item = await signInThroughTheTray(info);
  } else {
    heading(`2. Sign-in as the demo user "${defaults.demoUser.username}" (authorization code + PKCE)`);
    const reply = await signInToKeyring({ issuer: info.issuer });
    const claims = JSON.parse(Buffer.from(reply.access_token.split('.')[1], 'base64url'));
    console.log(`  signed in: ${claims.email} (sub ${claims.sub})`);
    console.log(`  access token valid for ${reply.expires_in} s; access and refresh token stored in the keyring`);
  }

  heading(`${desktop ? 4 : 3}. MCP session: SDK client → ${relative(process.cwd(), proxy) || proxy} -server ${info.mcpUrl}`);
  connection = await connectThroughProxy({ mcpUrl: info.mcpUrl, clientName: 'wistmoor-demo', onMessage: show });
  const { client } = connection;
  await client.listTools();
  await client.callTool({ name: 'search_articles', arguments: { query: 'token' } });
  await client.callTool({ name: 'latest_news', arguments: { limit: 2 } });
  await connection.client.close();
  connection = undefined;
  if (desktop) await signOutAndQuitFromTheTray(item);
}

const watchdog = setTimeout(() => {
  console.error('demo: took longer than 90 s, stopping');
  stack?.kill('SIGKILL');
  app?.kill('SIGKILL');
  process.exit(1);
}, 90_000);

let status = 0;
try {
  await main();
} catch (error) {
  status = 1;
  console.error(`\ndemo failed: ${error.message}`);
  if (connection?.log.length) console.error(`proxy log:\n${indent(connection.log.join('\n'), '  ')}`);
  if (existsSync(stackLog)) console.error(`dev stack log:\n${indent(readFileSync(stackLog, 'utf8').trimEnd(), '  ')}`);
  const appLog = join(work, 'app.log');
  if (existsSync(appLog)) console.error(`WistmoorAuth log:\n${indent(readFileSync(appLog, 'utf8').trimEnd(), '  ')}`);
} finally {
  await connection?.client.close().catch(() => {});
  if (app && app.exitCode === null) app.kill('SIGTERM');
  await stopDevStack();
  rmSync(work, { recursive: true, force: true });
  clearTimeout(watchdog);
}
if (status === 0) heading(`Done: ${desktop ? 'WistmoorAuth, ' : ''}the proxy and the dev stack are stopped`);
process.exit(status);
