// A token endpoint of its own on 127.0.0.1 in front of the dev stack's
// provider, for WistmoorAuth's renewals: the app's KEYCLOAK_ISSUER is
// pointed at `issuer`, and every token request is passed on to the
// provider's token endpoint unless the test has scripted the answer, as a
// firewall, a proxy or a CDN in front of the provider would answer it.
// Each request's grant_type is noted in `requests`.
import http from 'node:http';

const tokenPath = '/protocol/openid-connect/token';

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// providerIssuer: the dev stack's issuer, whose token endpoint gets what is
// not scripted.
export async function startTokenEndpoint({ providerIssuer }) {
  const issuerPath = new URL(providerIssuer).pathname;
  const scripted = [];
  const requests = [];
  const server = http.createServer(async (req, res) => {
    if (req.method !== 'POST' || req.url !== issuerPath + tokenPath) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    const body = await readBody(req);
    requests.push({ grantType: new URLSearchParams(body).get('grant_type'), at: Date.now() });
    const answer = scripted.shift();
    if (answer) {
      const headers = answer.contentType === undefined ? {} : { 'content-type': answer.contentType };
      res.writeHead(answer.status, headers).end(answer.body ?? '');
      return;
    }
    try {
      const passed = await fetch(providerIssuer + tokenPath, {
        method: 'POST',
        headers: { 'content-type': req.headers['content-type'] ?? 'application/x-www-form-urlencoded' },
        body,
      });
      res.writeHead(passed.status, { 'content-type': passed.headers.get('content-type') ?? 'application/json' })
        .end(Buffer.from(await passed.arrayBuffer()));
    } catch (error) {
      res.writeHead(502, { 'content-type': 'text/plain' }).end(`stand-in: ${error.message}\n`);
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    issuer: `http://127.0.0.1:${server.address().port}${issuerPath}`,
    requests,
    // The next token request gets this answer instead of the provider's:
    // { status, contentType (none when undefined), body }.
    answerNext(answer) {
      scripted.push(answer);
    },
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}
