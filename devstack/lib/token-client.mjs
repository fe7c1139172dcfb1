// The two token-endpoint requests the desktop app makes: the authorization-
// code exchange and the refresh grant, with the same form fields in the
// same order. Both return the parsed JSON reply or throw with a clear text.

async function post(tokenEndpoint, fields) {
  let res;
  try {
    res = await fetch(tokenEndpoint, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
  } catch (error) {
    throw new Error(`token endpoint unreachable: ${error.cause?.message ?? error.message}`);
  }
  const text = await res.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(`token endpoint answered ${res.status} without JSON`);
  }
  if (typeof reply?.access_token !== 'string') {
    throw new Error(`token endpoint answered ${res.status}: ${reply?.error ?? 'no access_token'}${reply?.error_description ? ` (${reply.error_description})` : ''}`);
  }
  return reply;
}

export function tokenEndpointOf(issuer) {
  return `${issuer}/protocol/openid-connect/token`;
}

export function exchangeCode({ issuer, clientId, redirectUri, code, verifier }) {
  return post(tokenEndpointOf(issuer), [
    ['grant_type', 'authorization_code'],
    ['client_id', clientId],
    ['code', code],
    ['redirect_uri', redirectUri],
    ['code_verifier', verifier],
  ]);
}

export function refreshTokens({ issuer, clientId, refreshToken }) {
  return post(tokenEndpointOf(issuer), [
    ['grant_type', 'refresh_token'],
    ['client_id', clientId],
    ['refresh_token', refreshToken],
  ]);
}

// The "code" item of a callback URL such as wistmoor-auth://callback?code=...
export function codeFromCallback(callbackUrl) {
  const query = callbackUrl.includes('?') ? callbackUrl.slice(callbackUrl.indexOf('?') + 1) : '';
  const params = new URLSearchParams(query);
  if (!params.has('code')) {
    const error = params.get('error');
    throw new Error(error ? `the provider refused the sign-in: ${error}` : 'the callback carries no code');
  }
  return params.get('code');
}
