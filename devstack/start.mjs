#!/usr/bin/env node
// Starts the dev stack: the OpenID Connect provider and the knowledge-base
// MCP server on 127.0.0.1. Prints the issuer and the MCP base URL, writes
// them as JSON to --port-file, and stops cleanly on SIGTERM or SIGINT.
import { renameSync, rmSync, writeFileSync } from 'node:fs';
import { defaults, settingsFromArgs, usage } from './lib/settings.mjs';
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

// Written whole, then renamed, so a reader never sees half a file.
function writeJson(file, value) {
  const partial = `${file}.partial`;
  writeFileSync(partial, JSON.stringify(value, null, 2) + '\n');
  renameSync(partial, file);
}
if (settings.appInfoFile) {
  writeJson(settings.appInfoFile, { KEYCLOAK_ISSUER: stack.issuer, MCP_SERVER_URL: stack.mcpBaseUrl });
}
// Last, so that a reader waiting for the port file finds everything ready.
if (settings.portFile) writeJson(settings.portFile, stack.description);

console.log(`issuer:       ${stack.issuer}`);
console.log(`MCP base URL: ${stack.mcpBaseUrl}  (endpoint ${stack.mcpUrl}, replies as ${settings.replyMode})`);
const { v2, v2Modern, v2Sessions } = stack.mcpUrls;
console.log(`MCP v2 SDK:   ${v2} (with the 2025 fallback), ${v2Modern} (2026-07-28 only), ${v2Sessions} (with 2025 sessions)`);
// The default password is documented; one given on the command line is
// not repeated into the output, which often ends up in a log.
const { username, password } = settings.demoUser;
console.log(`demo user:    ${username} / ${password === defaults.demoUser.password ? password : '(the password given with --demo-password)'}`);

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  if (!settings.quiet) console.error(`[devstack] ${signal}: stopping`);
  await stack.close();
  for (const file of [settings.portFile, settings.appInfoFile]) if (file) rmSync(file, { force: true });
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
