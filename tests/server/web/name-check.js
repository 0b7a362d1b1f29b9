// Loads https pages in headless Chromium (a fresh profile) and prints, as one JSON line, what each load
// gave: "loaded" or the network error. Host names are mapped to 127.0.0.1, so a certificate for any name can
// be tried against a local TLS server.
//
// usage: HOME=<home whose NSS database trusts the CA> node name-check.js <url>...
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const urls = process.argv.slice(2);
const hosts = [...new Set(urls.map((u) => new URL(u).hostname).filter((h) => h !== 'localhost'))];

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-chromium-'));
  const args = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  if (hosts.length) args.push('--host-resolver-rules=' + hosts.map((h) => `MAP ${h} 127.0.0.1`).join(','));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args,
  });
  const seen = {};
  try {
    const tab = context.pages()[0] || (await context.newPage());
    for (const url of urls) {
      try {
        const response = await tab.goto(url, { timeout: 60000 });
        seen[url] = response && response.ok() ? 'loaded' : 'status ' + (response && response.status());
      } catch (e) {
        const m = /net::[A-Z_]+/.exec(String(e.message));
        seen[url] = m ? m[0] : String(e.message).split('\n')[0];
      }
    }
    console.log(JSON.stringify(seen));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error('FAILED', e);
  process.exit(1);
});
