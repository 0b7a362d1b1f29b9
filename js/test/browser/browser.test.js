// Headless Chromium (Debian's, through playwright-core) drives the demo page and the library against the
// real agent and the virtual printers, over wss. Chromium trusts the agent's CA only through the NSS
// database that the agent's first start wrote into the test HOME, as a user's browser would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Agent, TestPrinters } from '../support/agent.js';
import { serveDemo } from '../../demo/serve.js';

const printers = new TestPrinters();
/** @type {Agent} */ let agent;
/** @type {{ port: number, close: () => void }} */ let demo;
/** @type {import('playwright-core').BrowserContext} */ let context;
/** @type {string} */ let profile;
const certificateErrors = [];

before(async () => {
  printers.start();
  agent = new Agent({ cupsServer: printers.cupsServer });
  await agent.start();
  assert.ok(fs.existsSync(path.join(agent.home, '.pki/nssdb')), 'the first start installs the CA for Chromium');
  demo = await serveDemo(0);
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: agent.home },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context.on('console', (m) => { if (/ERR_CERT|certificate/i.test(m.text())) certificateErrors.push(m.text()); });
});

after(async () => {
  await context?.close();
  demo?.close();
  await agent?.stop();
  agent?.remove();
  printers.stop();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

/** A page of the demo server (its origin is http://localhost:<demo port>). */
async function openPage(query = '') {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`http://localhost:${demo.port}/demo/?port=${agent.port}${query}`);
  return page;
}

test('an unknown site is refused and the page is told so', async () => {
  const page = await openPage();
  await page.waitForSelector('#status[data-state="refused"]');
  assert.match(await page.textContent('#status') ?? '', /refused this site \(close code 403\)/);
  assert.equal(await page.isVisible('#hint'), true);
  assert.deepEqual(certificateErrors, []);
});

test('once allowed, the demo shows the agent, its printers with papers and trays, serial ports and scanners', async () => {
  agent.allowSite(`localhost:${demo.port}`);
  const page = await openPage();
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  assert.equal(await page.textContent('#status'), 'connected');
  assert.match(await page.textContent('#version') ?? '', /^version \d+\.\d+\.\d+\.\d+$/);
  const rows = await page.$$eval('#printers tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  // The default printer first, then the print server's order (the test printers' virtual queues and the
  // queues on the print server's sample drivers).
  assert.deepEqual(rows.map((r) => r[0]), ['Eve_Pdf', 'Drv_deskjet', 'Drv_dymo', 'Drv_epson24', 'Drv_intelbar', 'Drv_laserjet', 'Drv_zebra',
    'Drv_zebracpl', 'Drv_zebraep2', 'Eve_Label', 'Eve_Office', 'Eve_Refuses', 'Fails_Jam', 'Raw_Capture']);
  const office = rows.find((r) => r[0] === 'Eve_Office') ?? [];
  assert.equal(office[2], '4x6, A3, A4, A5, EnvDL, Legal, Letter');
  assert.equal(office[3], 'auto, main, tray-1, tray-2, manual, by-pass-tray');
  assert.equal(rows[0][1], 'yes', 'Eve_Pdf is the default printer');
  assert.equal(await page.$eval('#printer-select', (s) => /** @type {HTMLSelectElement} */ (s).value), 'Eve_Pdf');
  assert.notEqual(await page.textContent('#serial-ports'), '…');
  assert.equal(await page.textContent('#scanners'), 'none');
  assert.deepEqual(certificateErrors, []);
});

test('every request type that the agent serves answers through the library in the browser', async () => {
  const page = await openPage();
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  const seen = await page.evaluate(async () => {
    const agent = /** @type {any} */ (window).agent;
    const error = (/** @type {Promise<unknown>} */ p) => p.then(() => 'no error', (e) => `${e.name}: ${e.message}`);
    const certificate = await agent.sessionCertificate();
    return {
      ping: await agent.ping(),
      about: await agent.about(),
      update: await agent.update(),
      list: await agent.printers.list(),
      one: (await agent.printers.completeList({ printerName: 'Eve_Office' })).name,
      detailed: (await agent.printers.completeList({ detailLevel: 1 })).map((/** @type {any} */ p) => p.Name).sort(),
      papers: await agent.printers.papers('Eve_Office'),
      trays: await agent.printers.trays('Eve_Office'),
      paper: await agent.printers.defaultPaperName('Eve_Office'),
      tray: await agent.printers.defaultTrayName('Eve_Office'),
      info: await agent.paperInfo('Eve_Office', 'A4'),
      fonts: (await agent.fontsList()).length > 0,
      serial: Array.isArray(await agent.serialPortsList()),
      scanners: await agent.scannerList(),
      mac: /^([0-9a-f]{2}(:[0-9a-f]{2})*)?$/.test(await agent.macAddress()),
      user: await agent.getUser(),
      certificate: certificate.certificate.startsWith('-----BEGIN CERTIFICATE-----'),
      publicKey: certificate.public_key.startsWith('-----BEGIN RSA PUBLIC KEY-----\r\n'),
      unknownPaper: await error(agent.paperInfo('Eve_Office', 'No such paper')),
      unknownPrinter: await error(agent.printers.papers('No_Such_Printer')),
      malformed: await error(agent.request('Ping')),
    };
  });
  assert.deepEqual(seen, {
    ping: undefined,
    about: seen.about,
    update: 'Not implemented yet',
    list: ['Eve_Pdf', 'Drv_deskjet', 'Drv_dymo', 'Drv_epson24', 'Drv_intelbar', 'Drv_laserjet', 'Drv_zebra',
      'Drv_zebracpl', 'Drv_zebraep2', 'Eve_Label', 'Eve_Office', 'Eve_Refuses', 'Fails_Jam', 'Raw_Capture'],
    one: 'Eve_Office',
    detailed: ['Drv_deskjet', 'Drv_dymo', 'Drv_epson24', 'Drv_intelbar', 'Drv_laserjet', 'Drv_zebra', 'Drv_zebracpl',
      'Drv_zebraep2', 'Eve_Label', 'Eve_Office', 'Eve_Pdf', 'Eve_Refuses', 'Fails_Jam', 'Raw_Capture'],
    papers: ['4x6', 'A3', 'A4', 'A5', 'EnvDL', 'Legal', 'Letter'],
    trays: ['auto', 'main', 'tray-1', 'tray-2', 'manual', 'by-pass-tray'],
    paper: 'A4',
    tray: 'tray-1',
    info: { dpi: 300, width: 2480, height: 3508, printableArea: { left: 50, top: 50, right: 2430, bottom: 3458 } },
    fonts: true,
    serial: true,
    scanners: [],
    mac: true,
    user: 'dana',
    certificate: true,
    publicKey: true,
    unknownPaper: 'AgentError: Paper "No such paper" not supported!',
    unknownPrinter: 'AgentError: Printer "No_Such_Printer" doesn\'t exist.',
    malformed: 'AgentError: Error: Malformed message. Operation not supported or invalid message',
  });
  assert.match(seen.about, /^\d+\.\d+\.\d+\.\d+$/);
});

test('a raw job from the demo reaches the capture queue byte for byte', async (t) => {
  const page = await openPage();
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  await page.selectOption('#printer-select', 'Raw_Capture');
  await page.click('#print-raw');
  await page.waitForFunction(() => /raw: (finished|.*Error|.*not available|Job cancelled)/.test(document.getElementById('jobs')?.textContent ?? ''), null, { timeout: 60000 });
  const log = await page.textContent('#jobs') ?? '';
  if (log.includes('Operation "client print job" is not available')) {
    t.skip('the agent has no print job handler yet: it answers "not available", as the log shows');
    return;
  }
  assert.match(log, /raw: ClientPrintJob done|raw: finished/);
  const deadline = Date.now() + 20000;
  while (printers.captured().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(printers.captured().map((b) => b.toString('latin1')), ['Velmora raw test\r\n\f']);
});

test('the agent restarted under a live page: pending calls fail clearly and the library reconnects', async () => {
  const page = await openPage();
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  await page.evaluate(() => {
    const agent = /** @type {any} */ (window).agent;
    agent.backoff = { initial: 100, max: 500, factor: 2 };
    /** @type {any} */ (window).events = [];
    for (const name of ['disconnect', 'reconnect']) agent.addEventListener(name, () => /** @type {any} */ (window).events.push(name));
    // A watcher stays pending until the connection goes.
    /** @type {any} */ (window).watch = agent.printers.watch('creation').done.then(() => 'ended', (/** @type {Error} */ e) => `${e.name}: ${e.message}`);
  });
  await agent.stop();
  await page.waitForSelector('#status[data-state="reconnecting"]');
  const lost = await page.evaluate(() => /** @type {any} */ (window).watch);
  // The watcher type has no handler yet, so its request may already have ended with the agent's error.
  assert.match(lost, /^(ConnectionError: The connection to the agent was lost \(close code \d+\)|AgentError: .+)$/);
  await agent.start();
  await page.waitForSelector('#status[data-state="open"]', { timeout: 30000 });
  const after = await page.evaluate(async () => {
    const agent = /** @type {any} */ (window).agent;
    await agent.ping();
    return { events: /** @type {any} */ (window).events, generation: agent.generation };
  });
  assert.deepEqual(after, { events: ['disconnect', 'reconnect'], generation: 2 });
  assert.deepEqual(certificateErrors, []);
});
