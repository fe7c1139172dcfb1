// The OpenID Connect provider: oidc-provider, mounted under the realm path
// with the endpoint paths a realm of the usual identity server has, one
// public native client, one demo user, RS256 JWT access tokens for the MCP
// server.
import { randomBytes } from 'node:crypto';
import express from 'express';
import Provider, { errors, interactionPolicy } from 'oidc-provider';
import { calculateJwkThumbprint, exportJWK, generateKeyPair } from 'jose';
import { loginRoutes, renderError } from './login-page.mjs';
import { requestLog } from './request-log.mjs';
import { isLoopback } from './mcp-server.mjs';

// Endpoint paths below the issuer.
export const realmRoutes = Object.freeze({
  authorization: '/protocol/openid-connect/auth',
  token: '/protocol/openid-connect/token',
  jwks: '/protocol/openid-connect/certs',
  userinfo: '/protocol/openid-connect/userinfo',
  end_session: '/protocol/openid-connect/logout',
  revocation: '/protocol/openid-connect/revoke',
});

const scopes = ['openid', 'offline_access', 'profile', 'email'];

// The default policy asks native clients for consent on every authorization,
// even with a live browser session. The realm this stands in for lets a
// signed-in user through without a page, which the app relies on, and the
// consent for the first-party client comes from loadExistingGrant below.
function interactionPolicyWithoutNativeConsent() {
  const policy = interactionPolicy.base();
  policy.get('consent').checks.remove('native_client_prompt');
  return policy;
}

async function signingKeys() {
  const { privateKey } = await generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
  const jwk = await exportJWK(privateKey);
  jwk.kid = await calculateJwkThumbprint(jwk);
  jwk.alg = 'RS256';
  jwk.use = 'sig';
  return { keys: [jwk] };
}

// issuer: http://127.0.0.1:PORT/realms/NAME; resource: the MCP endpoint URL,
// the audience of every access token.
export async function createIdentityProvider({ issuer, resource, settings, log }) {
  const issuerPath = new URL(issuer).pathname;
  const user = settings.demoUser;
  const loginPath = (uid) => `${issuerPath}/login-actions/${uid}`;

  const account = {
    accountId: user.sub,
    async claims() {
      return {
        sub: user.sub,
        email: user.email,
        email_verified: true,
        preferred_username: user.username,
        name: user.name,
      };
    },
  };

  const configuration = {
    clients: [{
      client_id: settings.clientId,
      // 'native' allows a redirect to the app's own URL scheme.
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: [settings.redirectUri],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      scope: scopes.join(' '),
    }],
    scopes,
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['preferred_username', 'name'],
    },
    pkce: { required: () => true },
    findAccount: async (_ctx, sub) => (sub === user.sub ? account : undefined),
    jwks: await signingKeys(),
    // Fresh cookie-signing keys per start: nothing outlives the process.
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    routes: realmRoutes,
    renderError,
    interactions: {
      policy: interactionPolicyWithoutNativeConsent(),
      url: (_ctx, interaction) => loginPath(interaction.uid),
    },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      resourceIndicators: {
        enabled: true,
        // The client sends no resource parameter: every token is for the
        // MCP server, at the authorization and at the token endpoint.
        defaultResource: async () => resource,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, indicator) => {
          if (indicator !== resource) throw new errors.InvalidTarget();
          return {
            scope: scopes.join(' '),
            audience: resource,
            accessTokenTTL: settings.accessTokenTtl,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    // The client is first-party: grant it what it asks for instead of
    // showing a consent page.
    loadExistingGrant: async (ctx) => {
      const { Grant } = ctx.oidc.provider;
      const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
      const grant = (grantId && await Grant.find(grantId))
        || new Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
      const requested = [...ctx.oidc.requestParamScopes].join(' ');
      grant.addOIDCScope(requested);
      grant.addOIDCClaims(['email', 'preferred_username', 'name']);
      grant.addResourceScope(resource, requested);
      await grant.save();
      return grant;
    },
    // oidc-provider drops offline_access from an authorization request
    // without prompt=consent, which the app never sends. The realm this
    // stands in for still hands out a refresh token for "openid
    // offline_access", so issue one whenever the client may use the refresh
    // grant, and let it outlive the browser session.
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    rotateRefreshToken: () => settings.rotateRefreshTokens,
    extraTokenClaims: async (_ctx, token) => {
      if (token.kind !== 'AccessToken') return undefined;
      return { email: user.email, preferred_username: user.username };
    },
    // Read at every issue, so a running stack can change the lifetime
    // (see setAccessTokenTtl in stack.mjs).
    ttl: {
      AccessToken: () => settings.accessTokenTtl,
      AuthorizationCode: 60,
      IdToken: () => settings.accessTokenTtl,
      RefreshToken: settings.refreshTokenTtl,
      Grant: settings.refreshTokenTtl,
      Interaction: 600,
      Session: 10 * 3600,
    },
  };

  const provider = new Provider(issuer, configuration);
  provider.on('server_error', (_ctx, error) => log?.(`provider: server error: ${error.message}`));
  // Every answer of the token endpoint, for tests that count the grants a
  // client asks for: { grantType, ok, error, at (ms since the epoch) }.
  const grants = [];
  provider.on('grant.success', (ctx) => grants.push({ grantType: ctx.oidc.params.grant_type, ok: true, at: Date.now() }));
  provider.on('grant.error', (ctx, error) =>
    grants.push({ grantType: ctx.oidc?.params?.grant_type, ok: false, error: error.error, at: Date.now() }));

  const app = express();
  app.disable('x-powered-by');
  if (log) app.use(requestLog('provider', log));
  // For tests: a slow token endpoint. Each request waits the delay in force
  // when it arrives, so a test can hold one renewal and let later requests
  // through at once.
  let tokenDelayMs = settings.tokenDelayMs;
  app.post(`${issuerPath}/test/token-delay`, express.json(), (req, res) => {
    if (!isLoopback(req.socket.remoteAddress)) return res.status(403).json({ error: 'forbidden' });
    const ms = req.body?.ms;
    if (!(Number.isInteger(ms) && ms >= 0 && ms <= 600000)) {
      return res.status(400).json({ error: 'invalid_request', error_description: 'ms must be 0..600000' });
    }
    tokenDelayMs = ms;
    res.json({ ms });
  });
  app.use(`${issuerPath}${realmRoutes.token}`, (_req, _res, next) => {
    if (tokenDelayMs > 0) setTimeout(next, tokenDelayMs);
    else next();
  });
  app.use(issuerPath, loginRoutes({ provider, user, realm: settings.realm, loginPath }));
  app.use(issuerPath, provider.callback());
  // A failure in the login page's handlers: a plain 500, logged, without
  // express's page and its stack trace.
  app.use((error, req, res, _next) => {
    log?.(`provider: ${req.method} ${req.path}: ${error.message}`);
    if (!res.headersSent) res.status(500).type('text').send('server error\n');
    else res.destroy();
  });
  return { app, provider, grants };
}
