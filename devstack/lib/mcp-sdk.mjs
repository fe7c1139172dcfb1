// The official MCP SDK as the dev stack's package lock pins it, for the
// end-to-end tests outside this folder (which have no node_modules of their
// own): its client and stdio transport, its server, its HTTP transport and
// the schemas of the requests they exchange, and zod for tool arguments.
export { Client } from '@modelcontextprotocol/sdk/client/index.js';
export { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
export { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
export { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
export { ElicitRequestSchema, ElicitResultSchema } from '@modelcontextprotocol/sdk/types.js';
export { z } from 'zod';
