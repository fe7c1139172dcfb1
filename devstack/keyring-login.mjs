#!/usr/bin/env node
// Signs the demo user in (PKCE, login page, code exchange) and stores the
// access and refresh tokens in the keyring where wistmoor-proxy reads them.
//   node devstack/keyring-login.mjs --issuer URL | --port-file FILE
// DEVSTACK_USERNAME / DEVSTACK_PASSWORD override the demo user.
import { issuerFromArgs } from './lib/cli-issuer.mjs';
import { signInToKeyring } from './lib/keyring-sign-in.mjs';
import { defaults } from './lib/settings.mjs';

const issuer = issuerFromArgs(process.argv.slice(2), 'usage: node devstack/keyring-login.mjs --issuer URL | --port-file FILE');
try {
  const username = process.env.DEVSTACK_USERNAME ?? defaults.demoUser.username;
  const reply = await signInToKeyring({ issuer, username, password: process.env.DEVSTACK_PASSWORD ?? defaults.demoUser.password });
  console.log(`signed in as ${username}; access token (expires in ${reply.expires_in} s)${reply.refresh_token ? ' and refresh token' : ''} stored in the keyring`);
} catch (error) {
  console.error(`keyring-login: ${error.message}`);
  process.exit(1);
}
