// The demo page: the agent's status, its printers with papers and trays, three kinds of print job with
// their states shown as they arrive, and the serial ports and scanners.
import { VelmoraClient, PrintJob, Printers, FileType, SiteRefusedError, LocalNetworkAccessError } from '../src/index.js';

const $ = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));

/** @param {string} state @param {string} text */
function showStatus(state, text) {
  $('status').dataset.state = state;
  $('status').textContent = text;
}

/** @param {string} line */
function log(line) {
  $('jobs').textContent += `${new Date().toLocaleTimeString()}  ${line}\n`;
}

/** A one-page PDF showing a line of text, written by hand with a correct cross-reference table. */
export function testPdf(text) {
  const escaped = text.replace(/[\\()]/g, (c) => '\\' + c);
  const content = `BT /F1 24 Tf 72 720 Td (${escaped}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(pdf.length); pdf += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) pdf += `${String(o).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return pdf;
}

/** @param {import('../index.js').VelmoraClient} agent @param {PrintJob} job @param {string} label */
async function sendJob(agent, job, label) {
  log(`${label}: sent`);
  try {
    const stream = await agent.print(job);
    for await (const update of stream) {
      if ('result' in update) log(`${label}: ${update.result}`);
      else if ('description' in update) log(`${label}: ${update.file}: ${update.description}`);
      else log(`${label}: job ${update.id} ${update['state-description']}`);
    }
    log(`${label}: finished`);
  } catch (e) {
    log(`${label}: ${/** @type {Error} */ (e).message}`);
  }
}

async function main() {
  const params = new URLSearchParams(location.search);
  const port = params.has('port') ? Number(params.get('port')) : undefined;
  const agent = new VelmoraClient({ port });
  // The browser's Local Network Access permission: a public site's page reaches the agent only once the
  // user (or the administrator's policy) allowed it.
  const showPermission = (/** @type {string} */ state) => {
    $('permission').textContent = state;
    $('permission').dataset.state = state;
  };
  showPermission(await agent.permissionState());
  agent.addEventListener('permissionchange', (e) => showPermission(/** @type {any} */ (e).state));
  agent.addEventListener('permissionprompt', () => {
    showStatus('asking', 'the browser asks whether this site may reach this device: please allow it');
  });
  try {
    await agent.open();
  } catch (e) {
    if (!(e instanceof LocalNetworkAccessError)) {
      showStatus(e instanceof SiteRefusedError ? 'refused' : 'closed', /** @type {Error} */ (e).message);
      $('hint').hidden = !(e instanceof SiteRefusedError);
      return;
    }
    // The client connects by itself once the permission changes.
    showStatus('blocked', e.message);
    $('lna-hint').hidden = false;
    await agent.ready();
    $('lna-hint').hidden = true;
  }
  /** @type {any} */ (window).agent = agent;
  const connected = () => { showStatus('open', 'connected'); $('version').textContent = `version ${agent.version}`; };
  connected();
  agent.addEventListener('disconnect', () => showStatus('reconnecting', 'connection lost, reconnecting…'));
  agent.addEventListener('reconnect', connected);
  agent.addEventListener('close', () => showStatus('closed', 'disconnected'));
  agent.addEventListener('blocked', (e) => showStatus('blocked', /** @type {any} */ (e).error.message));

  let printers = [];
  try {
    printers = await agent.printers.completeList();
  } catch (e) {
    log(`printers: ${/** @type {Error} */ (e).message}`);
  }
  const body = /** @type {HTMLTableSectionElement} */ ($('printers').querySelector('tbody'));
  const select = /** @type {HTMLSelectElement} */ ($('printer-select'));
  for (const p of printers) {
    const row = body.insertRow();
    row.dataset.printer = p.name;
    for (const text of [p.name, p.default ? 'yes' : '', p.papers.join(', '), p.trays.join(', ')]) row.insertCell().textContent = text;
    select.add(new Option(p.name, p.name, p.default, p.default));
  }

  const target = () => Printers.installed(select.value);
  $('print-text').onclick = () => sendJob(agent, new PrintJob(target())
    .addFile('test-page.txt', `Velmora test page\n\nPrinted from ${location.origin} at ${new Date().toISOString()}\n`,
      { fileType: FileType.TEXT, fontSize: 14 }), 'test page');
  $('print-pdf').onclick = () => sendJob(agent, new PrintJob(target())
    .addFile('test.pdf', testPdf('Velmora PDF test'), { fileType: FileType.PDF }), 'PDF');
  $('print-raw').onclick = () => sendJob(agent,
    PrintJob.raw(target(), new TextEncoder().encode('Velmora raw test\r\n\f')), 'raw');

  const list = async (/** @type {() => Promise<string[]>} */ call, /** @type {string} */ id) => {
    try {
      const items = await call();
      $(id).textContent = items.length ? items.join(', ') : 'none';
    } catch (e) {
      $(id).textContent = /** @type {Error} */ (e).message;
    }
  };
  await Promise.all([list(() => agent.serialPortsList(), 'serial-ports'), list(() => agent.scannerList(), 'scanners')]);
  document.body.dataset.ready = 'true';
}

main();
