// Local Network Access in the real browser: the demo page served over HTTPS as a public site
// (https://shop.example.test:<port>, a name that Chromium resolves to 127.0.0.1, made public with its own
// switch --ip-address-space-overrides) opens wss://localhost:<agent port>. Chromium refuses that without
// the user's permission, which a headless browser cannot ask for; the administrator's policy, written by
// the agent's own `--allow-site=URL --system`, lets it through.
//
// The policy folder: the agent looks for browsers under its test tree (VELM_CHROMIUM_POLICY_ROOT, where the
// installed Chromium is linked), and Chromium runs in a private mount namespace where that tree's
// etc/chromium is bind-mounted over /etc/chromium, so the machine's own /etc/chromium is never touched.
// That needs root (CI runs as root); elsewhere the suite is skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Agent, TestPrinters, agentBinary } from '../support/agent.js';
import { Firefox } from '../support/firefox.js';
import { serveDemo } from '../../demo/serve.js';

const SITE_HOST = 'shop.example.test';
const canRun = process.getuid?.() === 0 && fs.existsSync('/etc/chromium') && fs.existsSync('/usr/bin/unshare');
const skip = canRun ? false : 'needs root, unshare and /etc/chromium for a private mount namespace';

/** @type {TestPrinters} */ let printers;
/** @type {Agent} */ let agent;
/** @type {{ port: number, close: () => void }} */ let site;
/** The folder that stands for /etc/chromium inside the browser's namespace. */ let etc = '';
let work = '';
/** @type {import('playwright-core').BrowserContext[]} */ const browsers = [];
/** The browser that met the refusal; its page waits for the permission to change. */
/** @type {import('playwright-core').Page} */ let blockedPage;

/** argv run with the test's folder mounted over /etc/chromium, in a mount namespace of its own. */
function inNamespace(argv) {
  return ['unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c',
    'mount --bind "$0" /etc/chromium && exec "$@"', etc, ...argv];
}

/** A self-signed certificate for the site's name, and the hash of its key that Chromium is told to accept. */
function siteCertificate() {
  const key = path.join(work, 'site.key');
  const cert = path.join(work, 'site.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${SITE_HOST}`, '-addext', `subjectAltName=DNS:${SITE_HOST}`],
  { stdio: 'ignore' });
  const pem = fs.readFileSync(cert);
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return { tls: { key: fs.readFileSync(key), cert: pem }, spki: crypto.createHash('sha256').update(spki).digest('base64') };
}

let spkiHash = '';

/** Headless Chromium inside the namespace, with the site public and resolved to loopback. */
async function launchBrowser() {
  const wrapper = path.join(work, 'chromium');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${inNamespace(['/usr/bin/chromium']).map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ')} "$@"\n`, { mode: 0o755 });
  const context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, 'profile-')), {
    executablePath: wrapper,
    headless: true,
    env: { ...process.env, HOME: agent.home },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      `--ip-address-space-overrides=127.0.0.1:${site.port}=public`,
      `--host-resolver-rules=MAP ${SITE_HOST} 127.0.0.1`,
      `--ignore-certificate-errors-spki-list=${spkiHash}`],
  });
  // Counts the page's WebSockets: a refused connection must not turn into a reconnection loop.
  await context.addInitScript(() => {
    const Native = window.WebSocket;
    /** @type {any} */ (window).sockets = 0;
    window.WebSocket = class extends Native {
      constructor(/** @type {any[]} */ ...args) {
        super(.../** @type {[string]} */ (args));
        /** @type {any} */ (window).sockets++;
      }
    };
  });
  browsers.push(context);
  return context;
}

async function openDemo(/** @type {import('playwright-core').BrowserContext} */ context) {
  const page = await context.newPage();
  await page.goto(`https://${SITE_HOST}:${site.port}/demo/?port=${agent.port}`);
  return page;
}

before(async () => {
  if (!canRun) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-lna-'));
  printers = new TestPrinters().start();
  agent = new Agent({ cupsServer: printers.cupsServer });
  // The machine's Chromium, as the agent finds it; no other browser of the family.
  fs.mkdirSync(path.join(agent.browsersRoot, 'usr/bin'), { recursive: true });
  fs.symlinkSync('/usr/bin/chromium', path.join(agent.browsersRoot, 'usr/bin/chromium'));
  etc = path.join(agent.browsersRoot, 'etc/chromium');
  fs.mkdirSync(etc, { recursive: true });
  await agent.start();
  const certificate = siteCertificate();
  spkiHash = certificate.spki;
  site = await serveDemo(0, { tls: certificate.tls });
});

after(async () => {
  for (const context of browsers) await context.close();
  site?.close();
  await agent?.stop();
  agent?.remove();
  printers?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('without the policy a public site\'s page gets a LocalNetworkAccessError, once, and no "not running"', { skip }, async () => {
  blockedPage = await openDemo(await launchBrowser());
  await blockedPage.waitForSelector('#status[data-state="blocked"]', { timeout: 20000 });
  const status = await blockedPage.textContent('#status') ?? '';
  // Headless Chromium reads "prompt" before the connection and answers its own question with "denied".
  assert.match(status, new RegExp(`^The browser blocked this page's connection to the agent at wss://localhost:${agent.port}/\\. `
    + '(This site was refused access to the local network\\.|The browser asks before a web site may reach this device)'));
  assert.match(status, /Allow "Local network access" for this site in the browser's site settings/);
  assert.doesNotMatch(status, /is it running/);
  assert.match(await blockedPage.textContent('#permission') ?? '', /^(prompt|denied)$/);
  assert.equal(await blockedPage.isVisible('#lna-hint'), true);
  // A reconnection loop would have opened more sockets by now (the back-off starts at 250 ms).
  await blockedPage.waitForTimeout(1500);
  assert.equal(await blockedPage.evaluate(() => /** @type {any} */ (window).sockets), 1);
  assert.equal(await blockedPage.evaluate(() => /** @type {any} */ (window).agent), undefined);
});

test('the policy written by velm --allow-site --system lets the page connect and print a raw job', { skip }, async (t) => {
  const out = execFileSync(agentBinary, [`--allow-site=https://${SITE_HOST}:${site.port}/`, '--system'],
    { env: agent.env(), encoding: 'utf8' });
  const files = fs.readdirSync(path.join(etc, 'policies/managed'));
  assert.equal(files.length, 1, files.join(', '));
  const policy = JSON.parse(fs.readFileSync(path.join(etc, 'policies/managed', files[0]), 'utf8'));
  assert.deepEqual(policy, { LocalNetworkAccessAllowedForUrls: [`${SITE_HOST}:${site.port}`] });
  assert.ok(out.includes(`Browser policy lets it reach the agent: ${path.join(etc, 'policies/managed', files[0])}\n`), out);

  // The agent approves the site from the machine's list: the user's own list stays empty.
  const page = await openDemo(await launchBrowser());
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  assert.equal(await page.textContent('#status'), 'connected');
  assert.equal(await page.textContent('#permission'), 'granted');
  assert.equal(fs.readFileSync(path.join(agent.dataDir, 'allow_list'), 'utf8'), '');

  await page.selectOption('#printer-select', 'Raw_Capture');
  await page.click('#print-raw');
  await page.waitForFunction(() => /raw: (finished|.*Error|.*not available|Job cancelled)/.test(document.getElementById('jobs')?.textContent ?? ''), null, { timeout: 60000 });
  const log = await page.textContent('#jobs') ?? '';
  if (log.includes('Operation "client print job" is not available')) {
    t.skip('the agent has no print job handler');
    return;
  }
  assert.match(log, /raw: ClientPrintJob done/);
  const deadline = Date.now() + 20000;
  while (printers.captured().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(printers.captured().map((b) => b.toString('latin1')), ['Velmora raw test\r\n\f']);
});

test('the refused page connects by itself once the permission is granted', { skip }, async () => {
  const cdp = await blockedPage.context().newCDPSession(blockedPage);
  await cdp.send('Browser.setPermission', {
    permission: { name: 'loopback-network' }, setting: 'granted', origin: `https://${SITE_HOST}:${site.port}`,
  });
  await blockedPage.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  assert.equal(await blockedPage.textContent('#status'), 'connected');
  assert.equal(await blockedPage.textContent('#permission'), 'granted');
  assert.equal(await blockedPage.evaluate(() => /** @type {any} */ (window).sockets), 2);
});

test('Firefox ESR, which does not enforce the check, opens the same page and connects', { skip }, async () => {
  const firefox = new Firefox(fs.mkdtempSync(path.join(work, 'firefox-')), { 'network.dns.localDomains': SITE_HOST });
  try {
    // The session accepts the page's self-signed certificate (and with it the agent's).
    await firefox.start({ ...process.env, HOME: agent.home });
    await firefox.navigate(`https://${SITE_HOST}:${site.port}/demo/?port=${agent.port}`);
    await firefox.waitFor('return document.body.dataset.ready === "true"', 30000);
    // Firefox ESR 153 knows the permission and reads "prompt", but lets the connection through.
    assert.deepEqual(await firefox.evaluate(`return [document.getElementById('status').textContent,
      location.origin, window.agent.state]`), ['connected', `https://${SITE_HOST}:${site.port}`, 'open']);
    assert.match(await firefox.evaluate(`return document.getElementById('permission').textContent`), /^(prompt|unsupported)$/);
  } finally {
    await firefox.stop();
  }
});

test('with the policy in place and the agent stopped, the page says that the agent is not running', { skip }, async () => {
  await agent.stop();
  const page = await openDemo(browsers[1]);
  await page.waitForSelector('#status[data-state="closed"]', { timeout: 20000 });
  assert.match(await page.textContent('#status') ?? '', new RegExp(`^Cannot reach the agent at wss://localhost:${agent.port}/ \\(close code 1006\\); is it running\\?$`));
  assert.equal(await page.textContent('#permission'), 'granted');
});
