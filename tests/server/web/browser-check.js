// Drives headless Chromium (a fresh profile) against a running agent: serves a page from
// http://localhost:<page port>/, opens wss://localhost:<agent port>/ from it twice -- before and after the
// page's site is added to the agent's allow list -- and prints what the page saw as one JSON line.
//
// usage: HOME=<home whose NSS database trusts the agent's CA> node browser-check.js <agent port> <allow_list>
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const agentPort = Number(process.argv[2]);
const allowList = process.argv[3];

const page = `<!doctype html><meta charset="utf-8"><title>agent check</title>
<script>
  // Opens one WebSocket to the agent and reports the events the page sees, in order.
  window.openAgent = (port) => new Promise((resolve) => {
    const events = [];
    const ws = new WebSocket('wss://localhost:' + port + '/');
    ws.onopen = () => events.push('open');
    ws.onmessage = (e) => { events.push('message ' + e.data); ws.close(1000); };
    ws.onerror = () => events.push('error');
    ws.onclose = (e) => { events.push('close ' + e.code + ' clean=' + e.wasClean); resolve(events); };
  });
</script>`;

(async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  // Both address families: Chromium tries ::1 first for localhost.
  await new Promise((resolve) => server.listen(0, '::', resolve));
  const pagePort = server.address().port;

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const certificateErrors = [];
  try {
    const tab = context.pages()[0] || (await context.newPage());
    tab.on('console', (m) => { if (/ERR_CERT|certificate/i.test(m.text())) certificateErrors.push(m.text()); });
    await tab.goto(`http://localhost:${pagePort}/`);
    const origin = await tab.evaluate(() => location.origin);
    const beforeAllowed = await tab.evaluate((p) => window.openAgent(p), agentPort);
    fs.appendFileSync(allowList, `localhost:${pagePort}\r\n`);
    const afterAllowed = await tab.evaluate((p) => window.openAgent(p), agentPort);
    console.log(JSON.stringify({ origin, beforeAllowed, afterAllowed, certificateErrors }));
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error('FAILED', e);
  process.exit(1);
});
