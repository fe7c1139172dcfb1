// The credential items in the user's Secret Service keyring, through the
// secret-tool command: the same attributes and label the desktop app uses
// (service "com.zornik.wistmoor-auth", account service + "." + key). Secrets
// go through standard input, never through arguments.
import { spawn } from 'node:child_process';

export const service = 'com.zornik.wistmoor-auth';
export const accountFor = (key) => `${service}.${key}`;

// Runs secret-tool; `input`, when given, is its standard input. Commands
// that read nothing get no pipe at all: a lookup that has already exited
// cannot fail the write of an empty input with EPIPE.
function run(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn('secret-tool', args, { stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.on('error', (error) => reject(new Error(`secret-tool: ${error.message}`)));
    child.on('close', (status) => resolve({ status, stdout, stderr: stderr.trim() }));
    if (input !== undefined) {
      // A store that fails exits without reading the secret; its exit
      // status reports that, so the broken pipe needs no report of its own.
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
  });
}

// The stored text, or undefined when there is no such item.
export async function loadSecret(key) {
  const { status, stdout } = await run(['lookup', 'service', service, 'account', accountFor(key)]);
  return status === 0 ? stdout.trim() : undefined;
}

export async function deleteSecret(key) {
  // Exits non-zero when nothing matched, which is fine here.
  await run(['clear', 'service', service, 'account', accountFor(key)]);
}

// Replaces the item whole: delete, then store.
export async function saveSecret(key, value) {
  await deleteSecret(key);
  const account = accountFor(key);
  const { status, stderr } = await run(['store', `--label=${account}`, 'service', service, 'account', account], value);
  if (status !== 0) throw new Error(`secret-tool store ${key} failed: ${stderr || `status ${status}`}`);
}

// Stores what a token reply carries, as the app does after a sign-in
// (withRefreshRemoval) or a renewal (a missing refresh token keeps the old).
export async function saveTokenReply(reply, { withRefreshRemoval }) {
  await saveSecret('access_token', reply.access_token);
  if (typeof reply.refresh_token === 'string') await saveSecret('refresh_token', reply.refresh_token);
  else if (withRefreshRemoval) await deleteSecret('refresh_token');
}

export async function signOut() {
  await deleteSecret('access_token');
  await deleteSecret('refresh_token');
}
