#!/usr/bin/env node
// Scripted sign-in: node devstack/signin.mjs AUTHORIZATION_URL
// Goes through the provider's login page as the demo user and prints the raw
// Location of the final redirect (wistmoor-auth://callback?code=...).
import { defaults } from './lib/settings.mjs';
import { signIn } from './lib/browser-signin.mjs';

const [url, ...rest] = process.argv.slice(2);
if (!url || rest.length > 0) {
  console.error('usage: node devstack/signin.mjs AUTHORIZATION_URL\n' +
    '  DEVSTACK_USERNAME / DEVSTACK_PASSWORD override the demo user');
  process.exit(2);
}
try {
  const location = await signIn(url, {
    username: process.env.DEVSTACK_USERNAME ?? defaults.demoUser.username,
    password: process.env.DEVSTACK_PASSWORD ?? defaults.demoUser.password,
  });
  console.log(location);
} catch (error) {
  console.error(error.message);
  process.exit(1);
}
