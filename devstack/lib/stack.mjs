// Starts the provider and the MCP server on 127.0.0.1, each on its chosen
// or a free port. Used by start.mjs, the demo and the end-to-end tests.
import http from 'node:http';
import { makeSettings } from './settings.mjs';
import { createIdentityProvider, realmRoutes } from './provider.mjs';
import { createMcpServerApp } from './mcp-server.mjs';
import { v2Paths } from './mcp-server-v2.mjs';

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (error) => reject(error);
    server.once('error', onError);
    server.listen(port, host, () => {
      server.off('error', onError);
      resolve(server.address().port);
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    if (!server.listening) return resolve();
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

export async function startStack(overrides = {}) {
  const settings = makeSettings(overrides);
  const log = settings.quiet ? undefined : (line) => process.stderr.write(`[devstack] ${line}\n`);
  const { host } = settings;

  const providerServer = http.createServer();
  const mcpServer = http.createServer();
  try {
    const providerPort = await listen(providerServer, settings.issuerPort, host);
    const mcpPort = await listen(mcpServer, settings.mcpPort, host);

    const issuer = `http://${host}:${providerPort}/realms/${settings.realm}`;
    const mcpBaseUrl = `http://${host}:${mcpPort}`;
    const mcpUrl = `${mcpBaseUrl}/mcp`;
    // Every MCP endpoint of the server, by the SDK and the revisions it
    // serves; tokens for mcpUrl are good for all of them.
    const mcpUrls = { v1: mcpUrl };
    for (const [name, path] of Object.entries(v2Paths)) mcpUrls[name] = mcpBaseUrl + path;

    const idp = await createIdentityProvider({ issuer, resource: mcpUrl, settings, log });
    const mcp = createMcpServerApp({
      issuer,
      jwksUri: issuer + realmRoutes.jwks,
      mcpUrl,
      replyMode: settings.replyMode,
      sessionIdleSeconds: settings.sessionIdleTimeout,
      log,
    });
    providerServer.on('request', idp.app);
    mcpServer.on('request', mcp.app);

    return {
      settings,
      issuer,
      mcpBaseUrl,
      mcpUrl,
      mcpUrls,
      // What start.mjs writes to its port file.
      description: {
        issuer,
        authorizationEndpoint: issuer + realmRoutes.authorization,
        tokenEndpoint: issuer + realmRoutes.token,
        mcpBaseUrl,
        mcpUrl,
        mcpUrls,
        statsUrl: `${mcpBaseUrl}/api/stats`,
        replyMode: settings.replyMode,
        clientId: settings.clientId,
        redirectUri: settings.redirectUri,
        pid: process.pid,
      },
      // Lifetime of the access tokens issued from now on (sign-in and
      // renewal); tokens already issued keep theirs.
      setAccessTokenTtl(seconds) {
        if (!Number.isInteger(seconds) || seconds < 1) throw new Error(`not a whole number of seconds: ${seconds}`);
        settings.accessTokenTtl = seconds;
      },
      // The token endpoint's answers, oldest first (see provider.mjs).
      tokenGrants: idp.grants,
      mcpSessions: mcp.sessions,
      pushTokens: mcp.pushTokens,
      // Makes the MCP server unreachable (connections dropped, port closed)
      // while keeping its sessions, and brings it back on the same port.
      async suspendMcp() {
        await closeServer(mcpServer);
      },
      async resumeMcp() {
        await listen(mcpServer, mcpPort, host);
      },
      async close() {
        await mcp.closeSessions();
        await Promise.all([closeServer(providerServer), closeServer(mcpServer)]);
      },
    };
  } catch (error) {
    await Promise.all([closeServer(providerServer), closeServer(mcpServer)]);
    throw error;
  }
}
