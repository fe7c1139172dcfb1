// The knowledge-base server on the v2 MCP SDK, in the three ways a server
// built on it is deployed, each on its own path beside the v1 server's /mcp
// and behind the same bearer-token check:
//
//   /v2/mcp           2026-07-28 per request, and 2025 clients served
//                     statelessly (the SDK's default fallback)
//   /v2/modern/mcp    2026-07-28 only: an initialize is refused with the
//                     unsupported-version error naming 2026-07-28
//   /v2/sessions/mcp  2026-07-28 per request, and 2025 clients in stateful
//                     sessions (Mcp-Session-Id), the SDK's pattern for
//                     keeping a sessionful deployment next to the new one
//
// All of them share one change-event bus, so a notification published by a
// tool call on any of them reaches every subscriptions/listen stream.
import { randomUUID } from 'node:crypto';
import express from 'express';
import {
  InMemoryServerEventBus, WebStandardStreamableHTTPServerTransport, createMcpHandler, isLegacyRequest,
} from '@modelcontextprotocol/server';
import { serveWithFetch } from './fetch-bridge.mjs';
import { createKnowledgeServerV2 } from './knowledge-server-v2.mjs';

export const v2Paths = Object.freeze({
  v2: '/v2/mcp',
  v2Modern: '/v2/modern/mcp',
  v2Sessions: '/v2/sessions/mcp',
});

function jsonRpcErrorResponse(status, code, message) {
  return Response.json({ jsonrpc: '2.0', error: { code, message }, id: null }, { status });
}

// requireAuth: the express middleware that checks the bearer token and sets
// req.auth; replyMode: 'json' (the SDK's default shaping, a single JSON body
// unless a call sends something before its result; sessions answer JSON)
// or 'sse' (every answer an event stream).
export function createMcpServerV2Routes({ requireAuth, replyMode, log }) {
  const bus = new InMemoryServerEventBus((error) => log?.(`mcp v2: listener: ${error.message}`));
  const factory = () => createKnowledgeServerV2({ bus });
  const onerror = (error) => log?.(`mcp v2: ${error.message}`);
  // The SDK's diagnostics go to the request log, not to the console.
  const logger = log && { warn: (...args) => log(`mcp v2: ${args.join(' ')}`), error: (...args) => log(`mcp v2: ${args.join(' ')}`) };
  const common = { responseMode: replyMode === 'sse' ? 'sse' : 'auto', bus, onerror, logger: logger ?? {} };
  const withFallback = createMcpHandler(factory, { ...common, legacy: 'stateless' });
  const modernOnly = createMcpHandler(factory, { ...common, legacy: 'reject' });

  // Session id -> { transport, sub }; a session belongs to the user who
  // opened it.
  const sessions = new Map();
  async function serveSessions(request, authInfo) {
    if (!(await isLegacyRequest(request))) return modernOnly.fetch(request, { authInfo });
    const sub = authInfo.extra.sub;
    const id = request.headers.get('mcp-session-id');
    if (id) {
      const session = sessions.get(id);
      if (!session || session.sub !== sub) return jsonRpcErrorResponse(404, -32001, 'Session not found');
      return session.transport.handleRequest(request, { authInfo });
    }
    const transport = new WebStandardStreamableHTTPServerTransport({
      sessionIdGenerator: randomUUID,
      enableJsonResponse: replyMode === 'json',
      onsessioninitialized: (sessionId) => sessions.set(sessionId, { transport, sub }),
    });
    transport.onclose = () => sessions.delete(transport.sessionId);
    await factory().connect(transport);
    // Anything but an initialize without a session id gets the transport's
    // 400 and leaves no session behind.
    return transport.handleRequest(request, { authInfo });
  }

  const router = express.Router();
  const rawBody = express.raw({ type: () => true, limit: '4mb' });
  const endpoints = [
    [v2Paths.v2, (request, authInfo) => withFallback.fetch(request, { authInfo })],
    [v2Paths.v2Modern, (request, authInfo) => modernOnly.fetch(request, { authInfo })],
    [v2Paths.v2Sessions, serveSessions],
  ];
  for (const [path, serve] of endpoints) {
    router.all(path, requireAuth, rawBody, async (req, res, next) => {
      try {
        await serveWithFetch(req, res, (request) => serve(request, req.auth), onerror);
      } catch (error) {
        next(error);
      }
    });
  }

  async function close() {
    await Promise.all([withFallback.close(), modernOnly.close()]);
    await Promise.all([...sessions.values()].map(({ transport }) => transport.close().catch(() => {})));
    sessions.clear();
  }

  return { router, close };
}
