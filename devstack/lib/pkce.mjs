// The PKCE pair (S256) and the authorization URL, made the way the desktop
// app makes them: 32 random bytes as base64url for the verifier, and the
// six query items in a fixed order.
import { createHash, randomBytes } from 'node:crypto';

export function createCodeVerifier() {
  return randomBytes(32).toString('base64url');
}

export function codeChallenge(verifier) {
  return createHash('sha256').update(verifier, 'utf8').digest('base64url');
}

export function authorizationUrl({ issuer, clientId, redirectUri, scope = 'openid offline_access', challenge }) {
  const items = [
    ['client_id', clientId],
    ['redirect_uri', redirectUri],
    ['response_type', 'code'],
    ['scope', scope],
    ['code_challenge', challenge],
    ['code_challenge_method', 'S256'],
  ];
  const query = items.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  return `${issuer}/protocol/openid-connect/auth?${query}`;
}
