// Queries over the in-memory knowledge base: weighted article search, one
// article by id, the latest news and the public statistics.
import * as data from './knowledge-data.mjs';

const weights = { title: 3, tags: 2, summary: 1, body: 1 };

function fieldText(article, field) {
  const value = article[field];
  return (Array.isArray(value) ? value.join(' ') : value).toLowerCase();
}

function brief(article) {
  const { id, kind, title, summary, tags, updated } = article;
  return { id, kind, title, summary, tags, updated };
}

// Every term of the query must occur somewhere in the article (case-
// insensitive substring, which also works for Chinese text without word
// breaks); the score adds the weight of each field a term occurs in.
export function searchArticles({ query, kind, limit = 5 }) {
  const terms = String(query).toLowerCase().split(/\s+/).filter(Boolean);
  const hits = [];
  for (const article of data.articles) {
    if (kind && article.kind !== kind) continue;
    let score = 0;
    let allFound = true;
    for (const term of terms) {
      let termScore = 0;
      for (const [field, weight] of Object.entries(weights)) {
        if (fieldText(article, field).includes(term)) termScore += weight;
      }
      if (termScore === 0) allFound = false;
      score += termScore;
    }
    if (allFound) hits.push({ score, article });
  }
  hits.sort((a, b) => b.score - a.score || b.article.updated.localeCompare(a.article.updated));
  return hits.slice(0, limit).map(({ article }) => brief(article));
}

export function getArticle(id) {
  const article = data.articles.find((a) => a.id === id);
  return article ? { ...article } : undefined;
}

export function latestNews(limit = 3) {
  return [...data.news].sort((a, b) => b.date.localeCompare(a.date)).slice(0, limit);
}

// The shape the desktop dashboard reads from GET /api/stats.
export function stats() {
  const count = (kind) => data.articles.filter((a) => a.kind === kind).length;
  return {
    articles: { topics: count('topic'), projects: count('project') },
    skills: { total: data.skills.length },
    news: { latest_date: latestNews(1)[0]?.date ?? '' },
  };
}
