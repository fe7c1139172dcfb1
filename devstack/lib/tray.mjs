// The running WistmoorAuth as the desktop's tray sees it: its status item
// registered with the panel, its menu over DBusMenu (read and clicked), and
// a screenshot of the menu opened by a click on the icon. Uses the session
// bus through gdbus, the display through xdotool and ImageMagick's import.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, '..', '..');

const run = promisify(execFile);
const gdbus = async (...args) => (await run('gdbus', ['call', '--session', ...args])).stdout;

// Unescapes a single-quoted GVariant text string.
const unquote = (text) => text.replace(/\\(.)/g, (_, c) => ({ t: '\t', n: '\n' }[c] ?? c));

async function pidOf(name) {
  const out = await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name);
  return Number(out.match(/uint32 (\d+)/)?.[1]);
}

// The bus name of the status item that the process registered with the tray.
export async function waitForItem(pid, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const out = await gdbus('--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher',
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher',
      'RegisteredStatusNotifierItems').catch(() => '');
    // Entries are a bus name, with the object path after "/" (or "@") on
    // some hosts.
    for (const [, entry] of out.matchAll(/'([^']+)'/g)) {
      const name = entry.split(/[/@]/)[0];
      if ((await pidOf(name).catch(() => 0)) === pid) return name;
    }
    await sleep(200);
  }
  throw new Error('WistmoorAuth did not appear in the tray');
}

// The menu's rows: { id, label, enabled, separator, shortcut, icon }.
export async function menuOf(item) {
  const out = await gdbus('--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.GetLayout',
    '--', '0', '-1', '[]');
  const rows = [];
  for (const [, id, props] of out.matchAll(/<\((\d+), \{(.*?)\}, @av \[\]\)>/g)) {
    const label = props.match(/'label': <'((?:[^'\\]|\\.)*)'>/)?.[1];
    const shortcut = props.match(/'shortcut': <\[\['([^']*)', '([^']*)'\]\]>/);
    rows.push({
      id: Number(id),
      label: label === undefined ? '' : unquote(label),
      enabled: !/'enabled': <false>/.test(props),
      separator: /'type': <'separator'>/.test(props),
      shortcut: shortcut ? `${shortcut[1] === 'Control' ? 'Ctrl' : shortcut[1]}+${shortcut[2]}` : '',
      icon: /'icon-data'/.test(props),
    });
  }
  return rows;
}

// Pads to a width in terminal columns, where CJK characters take two.
const columns = (text) => [...text].reduce((n, c) => n + (c.codePointAt(0) >= 0x2e80 ? 2 : 1), 0);
const pad = (text, width) => text + ' '.repeat(Math.max(1, width - columns(text)));

export function menuAsText(rows) {
  return rows.map((row) => {
    if (row.separator) return '  ────────────────────────────────────';
    const [label, value] = row.label.split('\t');
    let line = `  ${row.icon ? '●' : ' '} ${label}`;
    if (value !== undefined) line = pad(line, 26) + value;
    if (row.shortcut) line = pad(line, 34) + row.shortcut;
    if (row.enabled && !row.separator) line += '   [clickable]';
    return line;
  }).join('\n');
}

// Waits until the menu satisfies the condition; returns its rows.
export async function waitForMenu(item, condition, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let rows = [];
  while (Date.now() < deadline) {
    rows = await menuOf(item).catch(() => []);
    if (condition(rows)) return rows;
    await sleep(200);
  }
  throw new Error(`the menu did not show ${what}; it shows:\n${menuAsText(rows)}`);
}

export async function clickRow(item, label) {
  const row = (await menuOf(item)).find((r) => r.label === label);
  if (!row) throw new Error(`no row "${label}" in the menu`);
  await gdbus('--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event',
    '--', String(row.id), 'clicked', '<int32 0>', '0');
}

// Opens the menu as a left click on the icon does, and saves the screen's
// top right corner, where the panel's tray and the menu are, as PNG.
export async function screenshotOpenMenu(item, file, env) {
  await run('xdotool', ['mousemove', '1000', '40'], { env });
  await gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method',
    'org.kde.StatusNotifierItem.Activate', '1000', '40');
  await sleep(800);
  await run('import', ['-window', 'root', '-crop', '520x330+760+0', file], { env });
  await run('xdotool', ['key', 'Escape'], { env });
}

// Starts WistmoorAuth on the session's display (WISTMOOR_TEST_DISPLAY),
// configured for the dev stack, with its log in workDir/app.log, and makes
// it the desktop's handler of "wistmoor-auth:" URLs. Its browser signs the
// demo user in on the provider's login page: the dev stack's scripted one,
// which starts WistmoorAuth with the redirect as the desktop's handler
// would, or (browser 'chromium') a real browser, whose redirect goes
// through xdg-open; with browser 'capture', the scripted one writes the
// redirect to workDir/callback.url instead, for the test to hand over.
// Returns the child process, with `env` (the desktop's environment) and
// `exited` (a promise of its exit code).
export function startTrayApp({ issuer, mcpBaseUrl, workDir, browser: kind = 'scripted' }) {
  const binDir = process.env.WISTMOOR_BIN_DIR ?? join(repoRoot, 'build', 'bin');
  const program = join(binDir, 'WistmoorAuth');
  if (!existsSync(program)) throw new Error(`WistmoorAuth not found at ${program}: build it with scripts/build.sh`);
  const infoFile = join(workDir, 'info.json');
  writeFileSync(infoFile, JSON.stringify({ KEYCLOAK_ISSUER: issuer, MCP_SERVER_URL: mcpBaseUrl }));
  const browser = join(workDir, 'browser');
  const node = process.execPath;
  const signin = `"${node}" "${join(repoRoot, 'devstack', 'signin.mjs')}" "$1"`;
  const captured = join(workDir, 'callback.url');
  writeFileSync(browser, {
    chromium: `#!/bin/sh\nexec "${node}" "${join(repoRoot, 'devstack', 'chromium-signin.mjs')}" "$1"\n`,
    scripted: `#!/bin/sh\nlocation=$(${signin}) && exec "${program}" "$location"\n`,
    capture: `#!/bin/sh\n${signin} >"${captured}.new" && mv "${captured}.new" "${captured}"\n`,
  }[kind]);
  chmodSync(browser, 0o755);
  const applications = join(process.env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(join(applications, 'sign-in-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Sign-in browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  // The installed entry, with this build's program.
  const entry = readFileSync(join(repoRoot, 'packaging', 'WistmoorAuth.desktop.in'), 'utf8').replace('@WISTMOOR_AUTH_EXEC@', program);
  writeFileSync(join(applications, 'WistmoorAuth.desktop'), entry);
  const env = { ...process.env, DISPLAY: process.env.WISTMOOR_TEST_DISPLAY, QT_QPA_PLATFORM: 'xcb',
    XDG_CURRENT_DESKTOP: 'GNOME', NO_AT_BRIDGE: '1', WISTMOOR_AUTH_INFO: infoFile };
  for (const scheme of ['http', 'https']) {
    execFileSync('xdg-mime', ['default', 'sign-in-browser.desktop', `x-scheme-handler/${scheme}`], { env, stdio: 'ignore' });
  }
  execFileSync('xdg-mime', ['default', 'WistmoorAuth.desktop', 'x-scheme-handler/wistmoor-auth'], { env, stdio: 'ignore' });
  const log = openSync(join(workDir, 'app.log'), 'w');
  const app = spawn(program, [], { env, stdio: ['ignore', log, log] });
  app.env = env;
  app.exited = new Promise((resolve) => app.once('exit', (code) => resolve(code)));
  return app;
}
