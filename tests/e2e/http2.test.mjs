// Run by http2.sh: the built proxy, given 8 calls at once, carries them to
// an HTTP/2 server on 127.0.0.1 over one connection, as streams of it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createSecureServer } from 'node:http2';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { proxyPath } from '../../devstack/lib/proxy-client.mjs';

const tlsDir = process.env.WISTMOOR_TEST_TLS_DIR;
const calls = 8;

describe('parallel calls to an HTTP/2 server', () => {
  let server;
  let url;
  let connections = 0;
  let streams = 0;
  let allArrived;
  const arrived = new Promise((resolve) => { allArrived = resolve; });

  before(async () => {
    server = createSecureServer({ key: readFileSync(`${tlsDir}/key.pem`), cert: readFileSync(`${tlsDir}/cert.pem`) });
    server.on('session', () => { connections += 1; });
    server.on('stream', (stream) => {
      streams += 1;
      if (streams === calls) allArrived();
      let body = '';
      stream.on('data', (chunk) => { body += chunk; });
      stream.on('end', async () => {
        // Answered once all are in: calls sent one by one would wait in vain.
        const together = await Promise.race([arrived.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000).unref())]);
        stream.respond({ ':status': 200, 'content-type': 'application/json' });
        stream.end(JSON.stringify({ jsonrpc: '2.0', id: JSON.parse(body).id, result: { together } }));
      });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    url = `https://127.0.0.1:${server.address().port}/mcp`;
  });
  after(() => server?.close());

  it(`carries ${calls} calls at once on one connection`, async () => {
    const proxy = spawn(proxyPath(), ['-server', url], { stdio: ['pipe', 'pipe', 'pipe'] });
    let log = '';
    proxy.stderr.on('data', (chunk) => { log += chunk; });
    const replies = [];
    const lines = createInterface({ input: proxy.stdout });
    const done = new Promise((resolve) => lines.on('line', (line) => { replies.push(JSON.parse(line)); if (replies.length === calls) resolve(); }));
    for (let id = 1; id <= calls; id += 1) {
      proxy.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'slow' } })}\n`);
    }
    await Promise.race([done, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${calls} replies; proxy log:\n${log}`)), 15_000).unref())]);
    proxy.stdin.end();
    await new Promise((resolve) => proxy.on('close', resolve));
    assert.deepEqual(replies.map((r) => r.result?.together), Array(calls).fill(true), log);
    assert.equal(connections, 1, 'one connection for all calls');
    assert.equal(streams, calls);
  });
});
