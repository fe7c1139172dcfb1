// The knowledge-base server as an express app: the MCP endpoint (stateful
// Streamable HTTP sessions behind bearer-token checks), the v2 SDK's
// endpoints beside it (mcp-server-v2.mjs), the public
// statistics, the push-token registrations, and a loopback-only view of
// those registrations for tests.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { localhostHostValidation } from '@modelcontextprotocol/sdk/server/middleware/hostHeaderValidation.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { createAccessTokenVerifier } from './access-token-verifier.mjs';
import { createKnowledgeMcpServer } from './knowledge-tools.mjs';
import { createMcpServerV2Routes, v2Paths } from './mcp-server-v2.mjs';
import { stats } from './knowledge-base.mjs';
import { requestLog } from './request-log.mjs';

function jsonRpcError(res, status, code, message) {
  res.status(status).json({ jsonrpc: '2.0', error: { code, message }, id: null });
}

// The whole of 127.0.0.0/8 is this machine, also in its IPv4-mapped form.
export function isLoopback(address = '') {
  return address === '::1' || /^(::ffff:)?127\./.test(address);
}

// issuer, jwksUri: the provider's; mcpUrl: this server's MCP endpoint, also
// the audience its access tokens carry; replyMode: 'json' or 'sse';
// sessionIdleSeconds: a session with no request for this long is ended.
export function createMcpServerApp({ issuer, jwksUri, mcpUrl, replyMode, sessionIdleSeconds = 600, log }) {
  const verifier = createAccessTokenVerifier({ issuer, jwksUri, audience: mcpUrl });
  const metadataUrl = new URL('/.well-known/oauth-protected-resource/mcp', mcpUrl).href;
  const requireAuth = requireBearerAuth({ verifier, resourceMetadataUrl: metadataUrl });
  const readJson = express.json({ limit: '4mb' });

  // Session id -> { transport, sub, methods, busy, expiry }. A session
  // belongs to the user who opened it; another user's token cannot drive it.
  // `methods` lists the JSON-RPC methods received in the session, for tests
  // to inspect.
  const sessions = new Map();

  // Idle sessions end, as on production servers: clients that never send
  // DELETE (the desktop app's health check opens one a minute) would
  // otherwise pile up. A session with a request or stream open is not idle;
  // its clock starts again when the last one ends.
  const idleMs = sessionIdleSeconds * 1000;
  function armExpiry(session) {
    clearTimeout(session.expiry);
    if (session.busy > 0) return;
    session.expiry = setTimeout(() => {
      log?.(`mcp: session ${session.transport.sessionId} ended after ${sessionIdleSeconds} s idle`);
      session.transport.close().catch(() => {});
    }, idleMs);
    session.expiry.unref();
  }
  // Holds the session open while this request (or stream) lasts.
  function holdWhileOpen(session, res) {
    session.busy += 1;
    clearTimeout(session.expiry);
    res.on('close', () => {
      session.busy -= 1;
      if (sessions.has(session.transport.sessionId)) armExpiry(session);
    });
  }
  // Push token -> { token, platform, sub, deviceId, registeredAt }.
  const pushTokens = new Map();

  const app = express();
  app.disable('x-powered-by');
  if (log) app.use(requestLog('mcp', log));
  // Listening on loopback: refuse other Host names (DNS rebinding).
  app.use(localhostHostValidation());

  app.get('/api/stats', (_req, res) => res.json(stats()));

  // For tests: while set, /mcp answers every request with this status and
  // an HTML page, as a failing gateway in front of the server would.
  let mcpFailureStatus = null;
  app.post('/test/mcp-failure', express.json(), (req, res) => {
    if (!isLoopback(req.socket.remoteAddress)) return res.status(403).json({ error: 'forbidden' });
    const status = req.body?.status ?? null;
    if (status !== null && !(Number.isInteger(status) && status >= 400 && status <= 599)) {
      return res.status(400).json({ error: 'invalid_request', error_description: 'status must be null or 400..599' });
    }
    mcpFailureStatus = status;
    res.json({ status });
  });
  const mcpPaths = ['/mcp', ...Object.values(v2Paths)];
  app.use(mcpPaths, (_req, res, next) => {
    if (mcpFailureStatus === null) return next();
    res.status(mcpFailureStatus).type('html').send(`<html><body><h1>${mcpFailureStatus}</h1></body></html>`);
  });

  app.get(['/.well-known/oauth-protected-resource', '/.well-known/oauth-protected-resource/mcp'], (_req, res) => {
    res.json({ resource: mcpUrl, authorization_servers: [issuer], bearer_methods_supported: ['header'] });
  });

  app.post('/mcp', requireAuth, readJson, async (req, res) => {
    const messages = [].concat(req.body);
    const sub = req.auth.extra.sub;
    acceptRepliesForNotifications(req, messages);
    // An initialize always opens a new session, also when the client still
    // sends the id of an earlier one (a client that re-runs its handshake).
    if (messages.some((m) => isInitializeRequest(m))) {
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: randomUUID,
        enableJsonResponse: replyMode === 'json',
        onsessioninitialized: (id) => {
          const session = { transport, sub, methods: messages.map((m) => m?.method), busy: 0, expiry: undefined };
          sessions.set(id, session);
          holdWhileOpen(session, res);
        },
      });
      transport.onclose = () => {
        const session = sessions.get(transport.sessionId);
        if (session) clearTimeout(session.expiry);
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await createKnowledgeMcpServer().connect(transport);
      await transport.handleRequest(req, res, req.body);
      return;
    }
    const session = sessionFor(req, res);
    if (!session) return;
    holdWhileOpen(session, res);
    session.methods.push(...messages.map((m) => m?.method ?? '(response)'));
    await session.transport.handleRequest(req, res, req.body);
  });

  // GET opens the session's stream for server-initiated messages; DELETE
  // ends the session. That stream does not keep the session from idling: a
  // client that only holds it open, and sends nothing, is what the idle
  // limit is for.
  app.get('/mcp', requireAuth, async (req, res) => {
    const session = sessionFor(req, res);
    if (!session) return;
    await session.transport.handleRequest(req, res);
  });
  app.delete('/mcp', requireAuth, async (req, res) => {
    const session = sessionFor(req, res);
    if (session) await session.transport.handleRequest(req, res);
  });

  // The same tokens are good for the v2 endpoints: one server, one audience.
  const v2 = createMcpServerV2Routes({ requireAuth, replyMode, log });
  app.use(v2.router);

  // A POST of notifications only is answered with 202 and no body, so what
  // the client accepts does not matter; the SDK's transport still insists on
  // an Accept header naming both reply types. Clients that send none for a
  // notification (the desktop app's health check) are served all the same.
  function acceptRepliesForNotifications(req, messages) {
    const onlyNotifications = messages.every((m) => m && typeof m === 'object' && m.method && m.id === undefined);
    const accept = req.get('accept') ?? '';
    if (!onlyNotifications || (accept.includes('application/json') && accept.includes('text/event-stream'))) return;
    const value = 'application/json, text/event-stream';
    req.headers.accept = value;
    // The transport reads the raw header list.
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      if (req.rawHeaders[i].toLowerCase() === 'accept') req.rawHeaders.splice(i, 2), (i -= 2);
    }
    req.rawHeaders.push('Accept', value);
  }

  function sessionFor(req, res) {
    const id = req.get('mcp-session-id');
    if (!id) {
      jsonRpcError(res, 400, -32000, 'Bad Request: Mcp-Session-Id header is required');
      return undefined;
    }
    const session = sessions.get(id);
    if (!session || session.sub !== req.auth.extra.sub) {
      jsonRpcError(res, 404, -32001, 'Session not found');
      return undefined;
    }
    return session;
  }

  app.post('/push-token', requireAuth, readJson, (req, res) => {
    const { token, platform } = req.body ?? {};
    if (typeof token !== 'string' || token === '' || typeof platform !== 'string' || platform === '') {
      res.status(400).json({ error: 'invalid_request', error_description: 'token and platform must be non-empty strings' });
      return;
    }
    pushTokens.set(token, {
      token,
      platform,
      sub: req.auth.extra.sub,
      deviceId: req.get('x-device-id') ?? null,
      registeredAt: new Date().toISOString(),
    });
    res.status(201).json({ registered: true });
  });

  app.delete('/push-token', requireAuth, readJson, (req, res) => {
    const { token } = req.body ?? {};
    if (typeof token !== 'string' || token === '') {
      res.status(400).json({ error: 'invalid_request', error_description: 'token must be a non-empty string' });
      return;
    }
    // Only the user who registered a token can withdraw it.
    const entry = pushTokens.get(token);
    const removed = entry !== undefined && entry.sub === req.auth.extra.sub;
    if (removed) pushTokens.delete(token);
    res.json({ removed });
  });

  // For tests: the current registrations. Only peers on this machine.
  app.get('/test/push-tokens', (req, res) => {
    if (!isLoopback(req.socket.remoteAddress)) {
      res.status(403).json({ error: 'forbidden' });
      return;
    }
    res.json([...pushTokens.values()]);
  });

  // Malformed JSON bodies: a JSON-RPC parse error on /mcp, a plain error
  // object elsewhere, never express's HTML page.
  app.use((error, req, res, next) => {
    if (res.headersSent) return next(error);
    const status = error.status ?? error.statusCode ?? 500;
    if (req.path === '/mcp' && status === 400) return jsonRpcError(res, 400, -32700, 'Parse error: Invalid JSON');
    if (mcpPaths.includes(req.path) && status === 413) return jsonRpcError(res, 413, -32000, 'Request body too large');
    if (status >= 500) log?.(`mcp: ${req.method} ${req.path}: ${error.message}`);
    res.status(status).json({ error: status >= 500 ? 'server_error' : 'invalid_request' });
  });

  async function closeSessions() {
    for (const session of sessions.values()) clearTimeout(session.expiry);
    await Promise.all([...sessions.values()].map(({ transport }) => transport.close().catch(() => {})));
    sessions.clear();
    await v2.close();
  }

  return { app, sessions, pushTokens, closeSessions };
}
