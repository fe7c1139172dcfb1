// Checks bearer tokens for the MCP server: an RS256 JWT signed by one of the
// provider's published keys, issued by the provider, for this server's
// audience, not expired. Plugs into the SDK's requireBearerAuth middleware.
import { createRemoteJWKSet, jwtVerify, errors as joseErrors } from 'jose';
import { InvalidTokenError, ServerError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

export function createAccessTokenVerifier({ issuer, jwksUri, audience }) {
  const keys = createRemoteJWKSet(new URL(jwksUri));
  return {
    async verifyAccessToken(token) {
      let payload;
      try {
        ({ payload } = await jwtVerify(token, keys, {
          issuer,
          audience,
          algorithms: ['RS256'],
          requiredClaims: ['sub', 'exp'],
        }));
      } catch (error) {
        // A key set that cannot be fetched is the server's problem, not a
        // bad token: answer 500 rather than asking the user to sign in.
        if (error instanceof joseErrors.JWKSTimeout || !(error instanceof joseErrors.JOSEError)) {
          throw new ServerError('cannot load the signing keys of the provider');
        }
        throw new InvalidTokenError(error.message);
      }
      return {
        token,
        clientId: typeof payload.client_id === 'string' ? payload.client_id : '',
        scopes: typeof payload.scope === 'string' ? payload.scope.split(' ').filter(Boolean) : [],
        expiresAt: payload.exp,
        extra: {
          sub: payload.sub,
          email: payload.email,
          preferredUsername: payload.preferred_username,
        },
      };
    },
  };
}
