// Sign-in and renewal as the desktop app performs them, ending with the
// tokens in the keyring: authorization URL with PKCE, the provider's login
// page through the scripted browser, the code exchange, the refresh grant.
import { defaults } from './settings.mjs';
import { authorizationUrl, codeChallenge, createCodeVerifier } from './pkce.mjs';
import { signIn } from './browser-signin.mjs';
import { codeFromCallback, exchangeCode, refreshTokens } from './token-client.mjs';
import { loadSecret, saveTokenReply } from './keyring.mjs';

export async function signInToKeyring({
  issuer,
  clientId = defaults.clientId,
  redirectUri = defaults.redirectUri,
  username = defaults.demoUser.username,
  password = defaults.demoUser.password,
}) {
  const verifier = createCodeVerifier();
  const url = authorizationUrl({ issuer, clientId, redirectUri, challenge: codeChallenge(verifier) });
  const callback = await signIn(url, { username, password });
  const reply = await exchangeCode({ issuer, clientId, redirectUri, code: codeFromCallback(callback), verifier });
  await saveTokenReply(reply, { withRefreshRemoval: true });
  return reply;
}

// Renews with the stored refresh token and stores the result. Throws when no
// refresh token is stored or the provider refuses it; the stored items are
// then left as they were.
export async function refreshInKeyring({ issuer, clientId = defaults.clientId }) {
  const refreshToken = await loadSecret('refresh_token');
  if (!refreshToken) throw new Error('no refresh token stored');
  const reply = await refreshTokens({ issuer, clientId, refreshToken });
  await saveTokenReply(reply, { withRefreshRemoval: false });
  return reply;
}
