// The knowledge-base tools, and the v1 SDK's MCP server of one session that
// offers them. The tools register on an McpServer of either SDK (v1 and v2
// share registerTool's shape), so the v2 servers offer the same ones. A new
// server instance is made for every session, as an McpServer serves one
// transport.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { z } from 'zod';
import * as kb from './knowledge-base.mjs';

const kindLabel = { topic: '專題', project: '專案' };

export function text(value) {
  return { content: [{ type: 'text', text: value }] };
}

function formatHits(hits) {
  if (hits.length === 0) return '沒有符合的文章。';
  return hits
    .map((a, i) => `${i + 1}. [${kindLabel[a.kind]}] ${a.title}（${a.id}，${a.updated}）\n   ${a.summary}`)
    .join('\n');
}

export const serverInfo = Object.freeze({ name: 'wistmoor-knowledge-base', version: '0.1.0' });
export const instructions = 'Search the Wistmoor knowledge base with search_articles, read one with get_article, and see what is new with latest_news.';

export function createKnowledgeMcpServer() {
  const server = new McpServer({ ...serverInfo }, { instructions });
  registerKnowledgeTools(server);
  return server;
}

// search_articles, get_article and latest_news on `server`, an McpServer of
// the v1 or the v2 SDK.
export function registerKnowledgeTools(server) {
  server.registerTool(
    'search_articles',
    {
      title: '搜尋文章',
      description: 'Search the knowledge base. Every word of the query must occur in the article; title matches rank first.',
      inputSchema: z.object({
        query: z.string().min(1).describe('words to look for, separated by spaces'),
        kind: z.enum(['topic', 'project']).optional().describe('only topic articles or only project articles'),
        limit: z.number().int().min(1).max(20).optional().describe('at most this many results (default 5)'),
      }),
      annotations: { readOnlyHint: true },
    },
    async ({ query, kind, limit }) => text(formatHits(kb.searchArticles({ query, kind, limit }))),
  );

  server.registerTool(
    'get_article',
    {
      title: '讀取文章',
      description: 'The full text of one article, by the id that search_articles returns.',
      inputSchema: z.object({ id: z.string().min(1).describe('article id, e.g. topic-oidc-pkce') }),
      annotations: { readOnlyHint: true },
    },
    async ({ id }) => {
      const article = kb.getArticle(id);
      if (!article) return { ...text(`找不到文章：${id}`), isError: true };
      return text(`# ${article.title}\n[${kindLabel[article.kind]}] 更新於 ${article.updated}；標籤：${article.tags.join('、')}\n\n${article.body}`);
    },
  );

  server.registerTool(
    'latest_news',
    {
      title: '最新消息',
      description: 'The newest news items of the knowledge base, newest first.',
      inputSchema: z.object({ limit: z.number().int().min(1).max(10).optional().describe('how many items (default 3)') }),
      annotations: { readOnlyHint: true },
    },
    async ({ limit }) => text(kb.latestNews(limit ?? 3).map((n) => `${n.date}  ${n.title}\n            ${n.body}`).join('\n')),
  );
}
