// The MCP conformance suite's client scenarios, with the SDK's client
// speaking to the suite's servers through wistmoor-proxy
// (conformance-client.mjs): the handshake, a server's request outside any
// call (on the session's own stream), and a response stream that the
// server ends early and the proxy resumes after the stream's retry time.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { saveSecret, signOut } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, '..', '..');
const suite = join(repoRoot, 'devstack', 'node_modules', '.bin', 'conformance');

function runScenario(scenario, outputDir) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(suite, [
      'client', '--scenario', scenario, '--timeout', '30000', '-o', outputDir,
      '--command', `${process.execPath} ${join(here, 'conformance-client.mjs')}`,
    ], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { output += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { output += d; });
    child.on('error', reject);
    child.on('close', (status) => resolveRun({ status, output }));
  });
}

describe('MCP conformance suite, client scenarios through the proxy', () => {
  let outputDir;
  before(async () => {
    outputDir = await mkdtemp(join(tmpdir(), 'wistmoor-conformance-'));
    // The suite's servers take any token; the proxy sends none without one.
    await saveSecret('access_token', 'conformance-token');
  });
  after(async () => {
    await signOut();
    if (outputDir) await rm(outputDir, { recursive: true, force: true });
  });

  for (const scenario of ['initialize', 'elicitation-sep1034-client-defaults', 'sse-retry']) {
    it(scenario, async () => {
      const { status, output } = await runScenario(scenario, outputDir);
      assert.equal(status, 0, output);
      assert.match(output, /OVERALL: PASSED/, output);
    });
  }
});
