// A scripted browser for the provider's sign-in: it keeps cookies, follows
// the provider's redirects, fills in the login form with the given user and
// stops at the redirect to the app's URL scheme, handing back the raw
// Location value (not normalised by any URL parser).
import { CookieJar } from 'tough-cookie';

const maxSteps = 20;

function formOf(html, pageUrl) {
  // The login page is this stack's own, so its one form is found by its id
  // rather than with a general HTML parser.
  const form = html.match(/<form\b[^>]*\bid="kc-form-login"[^>]*>/i);
  if (!form) return undefined;
  const action = form[0].match(/\baction="([^"]*)"/i)?.[1].replace(/&amp;/g, '&') ?? '';
  return new URL(action, pageUrl).href;
}

function pageError(html) {
  const m = html.match(/<p class="error"[^>]*>([^<]*)<\/p>/);
  return m ? m[1] : undefined;
}

export class SignInError extends Error {}

// Returns the callback URL exactly as the provider's Location header holds it.
export async function signIn(authorizationUrl, { username, password, callbackScheme = 'wistmoor-auth:' }) {
  const jar = new CookieJar();
  let url = authorizationUrl;
  let method = 'GET';
  let body;
  let submitted = false;

  for (let step = 0; step < maxSteps; step++) {
    const headers = { accept: 'text/html' };
    const cookie = await jar.getCookieString(url);
    if (cookie) headers.cookie = cookie;
    if (body) headers['content-type'] = 'application/x-www-form-urlencoded';
    const res = await fetch(url, { method, headers, body, redirect: 'manual' });
    for (const line of res.headers.getSetCookie()) await jar.setCookie(line, url, { ignoreError: true });

    const location = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && location !== null) {
      await res.body?.cancel();
      if (location.startsWith(callbackScheme)) return location;
      url = new URL(location, url).href;
      method = 'GET';
      body = undefined;
      continue;
    }

    const html = await res.text();
    if (res.status !== 200) throw new SignInError(`sign-in: ${method} ${new URL(url).pathname} answered ${res.status}`);
    const action = formOf(html, url);
    if (!action) throw new SignInError(`sign-in: no login form at ${new URL(url).pathname}`);
    if (submitted) throw new SignInError(`sign-in: the login page refused the user: ${pageError(html) ?? 'no reason given'}`);
    url = action;
    method = 'POST';
    body = new URLSearchParams({ username, password }).toString();
    submitted = true;
  }
  throw new SignInError(`sign-in: no redirect to ${callbackScheme} after ${maxSteps} steps`);
}
