// Settings of the dev stack: defaults, and the command-line options that
// change them. Everything here is meant to be visible; the demo user's
// password is a setting with a documented default, not a hidden value.
import { parseArgs } from 'node:util';

export const defaults = Object.freeze({
  // Both servers listen on the loopback interface only.
  host: '127.0.0.1',
  // 0 means "any free port".
  issuerPort: 0,
  mcpPort: 0,
  realm: 'wistmoor',
  // How the MCP endpoint answers requests: 'json' (one application/json
  // body) or 'sse' (a text/event-stream per request).
  replyMode: 'json',
  // Lifetimes in seconds. 300 s is the usual access-token lifespan of a
  // realm; the client renews every 240 s.
  accessTokenTtl: 300,
  refreshTokenTtl: 30 * 24 * 3600,
  // Off: a refresh grant hands back the same refresh token, which stays
  // valid. On: every refresh grant consumes the refresh token and issues a
  // new one; presenting a consumed one revokes the whole grant.
  rotateRefreshTokens: false,
  // Milliseconds every token-endpoint request waits before the provider
  // answers it, as a slow provider would; 0: none. Tests also change it
  // while the stack runs (POST ISSUER/test/token-delay).
  tokenDelayMs: 0,
  // An MCP session that sees no request for this many seconds is ended;
  // its id then gets 404, as from a production server.
  sessionIdleTimeout: 600,
  demoUser: Object.freeze({
    username: 'demo',
    password: 'wistmoor-demo',
    sub: '6a1f3c2e-8d47-4b8e-9f0a-2c5d7e9b1a34',
    email: 'demo@wistmoor.example',
    name: '示範使用者',
  }),
  clientId: 'wistmoor-mcp',
  redirectUri: 'wistmoor-auth://callback',
  // Write the issuer and the MCP URLs as JSON to this file once listening.
  portFile: undefined,
  // Write the desktop app's settings dictionary (KEYCLOAK_ISSUER,
  // MCP_SERVER_URL) for this stack to this file, for WISTMOOR_AUTH_INFO.
  appInfoFile: undefined,
  quiet: false,
});

const options = {
  'issuer-port': { type: 'string' },
  'mcp-port': { type: 'string' },
  'reply-mode': { type: 'string' },
  'access-token-ttl': { type: 'string' },
  'refresh-token-ttl': { type: 'string' },
  'rotate-refresh-tokens': { type: 'boolean' },
  'token-delay-ms': { type: 'string' },
  'session-idle-timeout': { type: 'string' },
  'demo-username': { type: 'string' },
  'demo-password': { type: 'string' },
  'port-file': { type: 'string' },
  'app-info-file': { type: 'string' },
  quiet: { type: 'boolean' },
  help: { type: 'boolean' },
};

export const usage = `usage: node devstack/start.mjs [options]
  --issuer-port N            port of the OpenID Connect provider (default: a free port)
  --mcp-port N               port of the MCP server (default: a free port)
  --reply-mode json|sse      how /mcp answers requests (default: ${defaults.replyMode})
  --access-token-ttl S       access-token lifetime in seconds (default: ${defaults.accessTokenTtl})
  --refresh-token-ttl S      refresh-token lifetime in seconds (default: ${defaults.refreshTokenTtl})
  --rotate-refresh-tokens    issue a new refresh token on every refresh grant (default: off)
  --token-delay-ms MS        hold every token-endpoint request this long before answering (default: 0)
  --session-idle-timeout S   end an MCP session after S seconds without a request (default: ${defaults.sessionIdleTimeout})
  --demo-username NAME       the demo user's name (default: ${defaults.demoUser.username})
  --demo-password PASSWORD   the demo user's password (default: ${defaults.demoUser.password})
  --port-file FILE           write {issuer, mcpBaseUrl, mcpUrl, ...} as JSON to FILE once listening
  --app-info-file FILE       write {KEYCLOAK_ISSUER, MCP_SERVER_URL} for WistmoorAuth to FILE
  --quiet                    no request log on standard error`;

function port(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${name}: not a port number: ${text}`);
  return n;
}

function milliseconds(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0) throw new Error(`${name}: not a whole number of milliseconds: ${text}`);
  return n;
}

function seconds(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1) throw new Error(`${name}: not a whole number of seconds: ${text}`);
  return n;
}

// Merges partial settings over the defaults and checks them.
export function makeSettings(overrides = {}) {
  const settings = { ...defaults, ...overrides, demoUser: { ...defaults.demoUser, ...overrides.demoUser } };
  if (!['json', 'sse'].includes(settings.replyMode)) {
    throw new Error(`reply mode must be json or sse, not ${settings.replyMode}`);
  }
  return settings;
}

// Parses command-line arguments into settings. Throws with a clear text on
// a bad value; returns { help: true } when asked for the usage.
export function settingsFromArgs(argv) {
  const { values } = parseArgs({ args: argv, options, strict: true, allowPositionals: false });
  if (values.help) return { help: true };
  const o = {};
  if (values['issuer-port'] !== undefined) o.issuerPort = port(values['issuer-port'], '--issuer-port');
  if (values['mcp-port'] !== undefined) o.mcpPort = port(values['mcp-port'], '--mcp-port');
  if (values['reply-mode'] !== undefined) o.replyMode = values['reply-mode'];
  if (values['access-token-ttl'] !== undefined) o.accessTokenTtl = seconds(values['access-token-ttl'], '--access-token-ttl');
  if (values['refresh-token-ttl'] !== undefined) o.refreshTokenTtl = seconds(values['refresh-token-ttl'], '--refresh-token-ttl');
  if (values['rotate-refresh-tokens']) o.rotateRefreshTokens = true;
  if (values['token-delay-ms'] !== undefined) o.tokenDelayMs = milliseconds(values['token-delay-ms'], '--token-delay-ms');
  if (values['session-idle-timeout'] !== undefined) {
    o.sessionIdleTimeout = seconds(values['session-idle-timeout'], '--session-idle-timeout');
  }
  o.demoUser = {};
  if (values['demo-username'] !== undefined) o.demoUser.username = values['demo-username'];
  if (values['demo-password'] !== undefined) o.demoUser.password = values['demo-password'];
  if (values['port-file'] !== undefined) o.portFile = values['port-file'];
  if (values['app-info-file'] !== undefined) o.appInfoFile = values['app-info-file'];
  if (values.quiet) o.quiet = true;
  return makeSettings(o);
}
