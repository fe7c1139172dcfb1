// The issuer for the command-line helpers: --issuer URL, or --port-file FILE
// as written by start.mjs.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';

export function issuerFromArgs(argv, usage) {
  let values;
  try {
    ({ values } = parseArgs({ args: argv, options: { issuer: { type: 'string' }, 'port-file': { type: 'string' } } }));
  } catch (error) {
    console.error(`${error.message}\n${usage}`);
    process.exit(2);
  }
  if (values.issuer) return values.issuer;
  if (values['port-file']) return JSON.parse(readFileSync(values['port-file'], 'utf8')).issuer;
  console.error(usage);
  process.exit(2);
}
