// The official MCP SDKs as the dev stack's package lock pins them, for the
// end-to-end tests outside this folder (which have no node_modules of their
// own): the v1 SDK's client with its stdio and HTTP transports, its server,
// its server's HTTP transport and the schemas of the requests they exchange;
// the v2 client with its stdio and HTTP transports; and zod for tool
// arguments.
export { Client } from '@modelcontextprotocol/sdk/client/index.js';
export { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
export { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
export { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
export { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
export { ElicitRequestSchema, ElicitResultSchema } from '@modelcontextprotocol/sdk/types.js';
export { z } from 'zod';
export {
  Client as ClientV2, StreamableHTTPClientTransport as StreamableHTTPClientTransportV2,
} from '@modelcontextprotocol/client';
export { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';
