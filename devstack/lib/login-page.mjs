// The provider's sign-in page, on oidc-provider's interaction API: a plain
// HTML form for the demo user. The consent step never shows, because the
// provider grants the first-party client what it asks (see provider.mjs).
import { createHash, timingSafeEqual } from 'node:crypto';
import express from 'express';

function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// Compares the SHA-256 digests so that the time taken does not depend on
// where the texts differ.
function sameText(a, b) {
  const digest = (t) => createHash('sha256').update(String(t)).digest();
  return timingSafeEqual(digest(a), digest(b));
}

function page({ action, realm, username = '', error }) {
  return `<!doctype html>
<html lang="zh-Hant">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>登入 ${escapeHtml(realm)}</title>
<style>
  body { font-family: system-ui, sans-serif; background: #f4f5f7; display: flex; justify-content: center; padding-top: 10vh; }
  main { background: #fff; padding: 2rem 2.5rem; border-radius: 8px; box-shadow: 0 1px 4px #0002; width: 20rem; }
  label { display: block; margin-top: 1rem; }
  input { width: 100%; box-sizing: border-box; padding: .5rem; margin-top: .25rem; }
  button { margin-top: 1.5rem; width: 100%; padding: .6rem; }
  .error { color: #b00020; }
</style>
</head>
<body>
<main>
<h1>登入 ${escapeHtml(realm)}</h1>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ''}
<form id="kc-form-login" method="post" action="${escapeHtml(action)}">
  <label for="username">帳號</label>
  <input id="username" name="username" type="text" autocomplete="username" value="${escapeHtml(username)}" autofocus>
  <label for="password">密碼</label>
  <input id="password" name="password" type="password" autocomplete="current-password">
  <button id="kc-login" type="submit">登入</button>
</form>
</main>
</body>
</html>
`;
}

// The provider's error page (its renderError setting), for requests it
// cannot send back to the app: an unknown client, an unregistered redirect.
export function renderError(ctx, out) {
  const description = out.error_description ? `<p>${escapeHtml(out.error_description)}</p>` : '';
  ctx.type = 'html';
  ctx.body = `<!doctype html><meta charset="utf-8"><title>登入錯誤</title><h1>登入錯誤</h1><p id="error">${escapeHtml(out.error)}</p>${description}\n`;
}

function expiredPage(res) {
  res.status(400).type('html').send('<!doctype html><meta charset="utf-8"><title>登入逾時</title><p>登入作業已逾時或無效，請回到應用程式重新登入。</p>\n');
}

// Routes under the issuer path. `loginPath(uid)` gives the page's full path;
// the provider's interaction cookie is scoped to it, so GET and POST share it.
export function loginRoutes({ provider, user, realm, loginPath }) {
  const router = express.Router();

  // Both routes need the pending interaction; without one (expired, or
  // another browser's) the user gets the expired page.
  const withInteraction = (handle) => async (req, res, next) => {
    let details;
    try {
      details = await provider.interactionDetails(req, res);
    } catch {
      return expiredPage(res);
    }
    try {
      await handle(req, res, details);
    } catch (error) {
      next(error);
    }
  };

  router.get('/login-actions/:uid', withInteraction(async (req, res, details) => {
    if (details.uid !== req.params.uid) return expiredPage(res);
    if (details.prompt.name !== 'login') {
      // Nothing else is ever asked of the user here.
      return provider.interactionFinished(req, res, {
        error: 'access_denied',
        error_description: `unsupported interaction: ${details.prompt.name}`,
      });
    }
    res.type('html').send(page({ action: loginPath(details.uid), realm, username: details.params.login_hint }));
  }));

  router.post('/login-actions/:uid', express.urlencoded({ extended: false }), withInteraction(async (req, res, details) => {
    if (details.uid !== req.params.uid || details.prompt.name !== 'login') return expiredPage(res);
    const { username = '', password = '' } = req.body ?? {};
    if (sameText(username, user.username) && sameText(password, user.password)) {
      await provider.interactionFinished(req, res, { login: { accountId: user.sub } }, { mergeWithLastSubmission: false });
      return;
    }
    res.status(200).type('html').send(page({ action: loginPath(details.uid), realm, username, error: '帳號或密碼錯誤。' }));
  }));

  return router;
}
