// Serves an express request with a handler of web-standard shape
// (Request in, Response out), as the v2 MCP SDK's HTTP entries are: the
// request's bytes go through unchanged, and the response (one body or an
// event stream) is streamed back. A client that goes away aborts the
// Request's signal and cancels the response stream, so the handler ends
// what it still serves for it.
import { Readable, pipeline } from 'node:stream';

// `req.body` is the raw body (express.raw), or absent for a request
// without one.
export function toWebRequest(req, signal) {
  const headers = new Headers();
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.append(req.rawHeaders[i], req.rawHeaders[i + 1]);
  const hasBody = !['GET', 'HEAD'].includes(req.method) && Buffer.isBuffer(req.body);
  return new Request(`http://${req.get('host')}${req.originalUrl}`, {
    method: req.method,
    headers,
    body: hasBody ? req.body : undefined,
    signal,
  });
}

// `fetch(request)` answers with a Response; `onError` hears what went wrong
// after the answer began (the status line is out by then).
export async function serveWithFetch(req, res, fetch, onError) {
  const gone = new AbortController();
  res.on('close', () => gone.abort());
  const response = await fetch(toWebRequest(req, gone.signal));
  res.statusCode = response.status;
  for (const [name, value] of response.headers) {
    if (name !== 'set-cookie') res.setHeader(name, value);
  }
  const cookies = response.headers.getSetCookie();
  if (cookies.length > 0) res.setHeader('set-cookie', cookies);
  if (!response.body) {
    res.end();
    return;
  }
  // An event stream's first event may be a while coming.
  res.flushHeaders();
  pipeline(Readable.fromWeb(response.body), res, (error) => {
    if (error && error.code !== 'ERR_STREAM_PREMATURE_CLOSE') onError?.(error);
  });
}
