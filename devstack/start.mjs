#!/usr/bin/env node
// Starts the dev stack: the OpenID Connect provider and the knowledge-base
// MCP server on 127.0.0.1. Prints the issuer and the MCP base URL, writes
// them as JSON to --port-file, and stops cleanly on SIGTERM or SIGINT.
import { renameSync, rmSync, writeFileSync } from 'node:fs';
import { settingsFromArgs, usage } from './lib/settings.mjs';
import { startStack } from './lib/stack.mjs';

let settings;
try {
  settings = settingsFromArgs(process.argv.slice(2));
} catch (error) {
  console.error(`start: ${error.message}\n${usage}`);
  process.exit(2);
}
if (settings.help) {
  console.log(usage);
  process.exit(0);
}

let stack;
try {
  stack = await startStack(settings);
} catch (error) {
  console.error(`start: cannot start the dev stack: ${error.message}`);
  process.exit(1);
}

if (settings.portFile) {
  // Written whole, then renamed, so a reader never sees half a file.
  const partial = `${settings.portFile}.partial`;
  writeFileSync(partial, JSON.stringify(stack.description, null, 2) + '\n');
  renameSync(partial, settings.portFile);
}

console.log(`issuer:       ${stack.issuer}`);
console.log(`MCP base URL: ${stack.mcpBaseUrl}  (endpoint ${stack.mcpUrl}, replies as ${settings.replyMode})`);
console.log(`demo user:    ${settings.demoUser.username} / ${settings.demoUser.password}`);

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  if (!settings.quiet) console.error(`[devstack] ${signal}: stopping`);
  await stack.close();
  if (settings.portFile) rmSync(settings.portFile, { force: true });
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
