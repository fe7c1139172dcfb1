#!/usr/bin/env node
// Renews the stored access token with the stored refresh token and stores
// the new tokens in the keyring.
//   node devstack/keyring-refresh.mjs --issuer URL | --port-file FILE
import { issuerFromArgs } from './lib/cli-issuer.mjs';
import { refreshInKeyring } from './lib/keyring-sign-in.mjs';

const issuer = issuerFromArgs(process.argv.slice(2), 'usage: node devstack/keyring-refresh.mjs --issuer URL | --port-file FILE');
try {
  const reply = await refreshInKeyring({ issuer });
  console.log(`access token renewed (expires in ${reply.expires_in} s) and stored in the keyring`);
} catch (error) {
  console.error(`keyring-refresh: ${error.message}`);
  process.exit(1);
}
