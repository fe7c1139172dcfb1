// The knowledge-base MCP server on the v2 SDK: the knowledge tools, a tool
// whose region argument travels as an HTTP header too (so gateways can route
// on it without reading the body), and a tool that tells listening clients
// that the tool list changed.
import { McpServer } from '@modelcontextprotocol/server';
import { z } from 'zod';
import { latestNews } from './knowledge-base.mjs';
import { instructions, registerKnowledgeTools, serverInfo, text } from './knowledge-tools.mjs';

// `bus`: the change-event bus the endpoints' subscriptions/listen streams
// read (InMemoryServerEventBus of the v2 SDK), shared by all of them.
export function createKnowledgeServerV2({ bus }) {
  const server = new McpServer({ ...serverInfo }, { instructions });
  registerKnowledgeTools(server);

  server.registerTool(
    'service_status',
    {
      title: '服務狀態',
      description: 'Whether the knowledge base is served in a region, and the date of its latest news there.',
      inputSchema: z.object({
        // Mirrored into the Mcp-Param-Region request header on 2026-07-28
        // connections; the SDK refuses a call whose header disagrees.
        region: z.string().min(1).describe('region name, e.g. eu-west').meta({ 'x-mcp-header': 'Region' }),
      }),
      annotations: { readOnlyHint: true },
    },
    async ({ region }) => text(`區域 ${region}：服務正常；最新消息 ${latestNews(1)[0]?.date ?? '—'}`),
  );

  server.registerTool(
    'announce_tools_changed',
    {
      title: '通知工具異動',
      description: 'Sends notifications/tools/list_changed to every client listening for tool-list changes (subscriptions/listen).',
      inputSchema: z.object({}),
    },
    async () => {
      bus.publish({ kind: 'tools_list_changed' });
      return text('已通知');
    },
  );

  return server;
}
