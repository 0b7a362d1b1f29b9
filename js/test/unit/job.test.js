// The job payload, read back with independent tools: Python's zipfile for the container, OpenSSL for the
// encrypted password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PrintJob, Printers, FileType, groupPayload, crc32, encryptPassword } from '../../src/index.js';

/** Splits a payload into its data section and printer descriptor. @param {Uint8Array} payload */
function split(payload) {
  const length = Buffer.from(payload).readInt32LE(0);
  return { data: Buffer.from(payload.subarray(4, 4 + length)), printer: JSON.parse(Buffer.from(payload.subarray(4 + length)).toString()) };
}

/** Reads a ZIP with Python's zipfile: {name: base64 content}, and fails on a bad CRC. @param {Buffer} zip */
function unzip(zip) {
  const script = 'import sys,zipfile,io,json,base64\nz=zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n' +
    'assert z.testzip() is None\nprint(json.dumps({n: base64.b64encode(z.read(n)).decode() for n in z.namelist()}))';
  return JSON.parse(execFileSync('python3', ['-c', script], { input: zip }).toString());
}

test('a raw job is the bytes and the descriptor; copies write the PCC prefix', async () => {
  const one = split(await PrintJob.raw(Printers.network({ ip: '127.0.0.1', port: 9100 }), 'ABC').payload());
  assert.equal(one.data.toString(), 'ABC');
  assert.deepEqual(one.printer, { type: 4, ip: '127.0.0.1', port: 9100 });
  const three = split(await PrintJob.raw(Printers.default(), new Uint8Array([1, 2]), { copies: 3 }).payload());
  assert.deepEqual([...three.data], [...Buffer.from('PCC=3|'), 1, 2]);
});

test('a file job is a ZIP with metadata.json first and the files, settings in the container\'s keys', async () => {
  const pdf = Buffer.from('%PDF-1.4 not really');
  const job = new PrintJob(Printers.installed('Eve_Office', { paper: 'A4', tray: 'tray-2', duplex: 2, useDefault: true }))
    .addFile('hello.txt', 'Hello, wörld', { fileType: FileType.TEXT, fontSize: 12, marginLeft: 1, bold: true })
    .addFile('doc.pdf', pdf, { fileType: FileType.PDF, copies: 2, range: '1-2' })
    .addUrl('remote.pdf', 'https://example.test/a.pdf', { fileType: FileType.PDF });
  const { data, printer } = split(await job.payload());
  assert.deepEqual(printer, { type: 1, name: 'Eve_Office', paper: 'A4', tray: 'tray-2', duplex: 2, use_default: true });
  const files = unzip(data);
  assert.deepEqual(Object.keys(files), ['metadata.json', 'hello.txt', 'doc.pdf', 'remote.pdf']);
  assert.deepEqual(JSON.parse(Buffer.from(files['metadata.json'], 'base64').toString()), [
    { file_name: 'hello.txt', file_type: 6, font_size: 12, margin_left: 1, bold: true, copies: 1 },
    { file_name: 'doc.pdf', file_type: 5, copies: 2, range: '1-2' },
    { file_name: 'remote.pdf', file_type: 5, file_content_type: 4, copies: 1 },
  ]);
  assert.equal(Buffer.from(files['hello.txt'], 'base64').toString(), 'Hello, wörld');
  assert.equal(Buffer.from(files['doc.pdf'], 'base64').toString(), pdf.toString());
  assert.deepEqual(JSON.parse(Buffer.from(files['remote.pdf'], 'base64').toString()), { url: 'https://example.test/a.pdf' });
});

test('a group holds the jobs one after another with inclusive locators', async () => {
  const a = await PrintJob.raw(Printers.default(), 'AAAA').payload();
  const b = await PrintJob.raw(Printers.parallel('/dev/lp0'), 'BB').payload();
  const group = Buffer.from(groupPayload([a, b]));
  assert.equal(group.readInt32LE(0), 2);
  const length = group.readInt32LE(4);
  assert.equal(length, a.length + b.length);
  const locators = JSON.parse(group.subarray(8 + length).toString());
  assert.deepEqual(locators, [{ startIndex: 0, endIndex: a.length - 1 }, { startIndex: a.length, endIndex: a.length + b.length - 1 }]);
  assert.deepEqual(group.subarray(8 + locators[1].startIndex, 9 + locators[1].endIndex), Buffer.from(b));
});

test('descriptors and files with missing or impossible values are refused with a clear error', () => {
  const cases = [
    [() => Printers.installed(''), /printer name must be a non-empty string/],
    [() => Printers.installed('P', { duplex: 4 }), /duplex must be an integer from -1 to 3/],
    [() => Printers.serial('/dev/ttyS0', { baudRate: 9600, dataBits: 0, parity: 0, stopBits: 3, flowControl: 0 }), /stopBits/],
    [() => Printers.network({ port: 9100 }), /needs ip or dns/],
    [() => Printers.network({ dns: 'printer.lan', port: 0 }), /port must be an integer from 1 to 65535/],
    [() => new PrintJob(Printers.default()).addFile('a.txt', 'x', { copies: 0 }), /copies must be an integer/],
    [() => new PrintJob(Printers.default()).addFile('metadata.json', 'x'), /job description/],
    [() => new PrintJob(Printers.default()).addFile('a', 'x').addFile('a', 'y'), /already holds a file named a/],
    [() => PrintJob.raw(Printers.default(), 'x').addFile('a', 'x'), /raw job holds no files/],
    [() => new PrintJob(/** @type {any} */ ({})), /printer descriptor/],
    [() => new PrintJob(Printers.default()).addFile('a', /** @type {any} */ (42)), /File data must be/],
  ];
  for (const [fn, message] of cases) assert.throws(/** @type {() => void} */ (fn), /** @type {RegExp} */ (message));
});

test('a job with a password cannot be built without the session certificate', async () => {
  const job = new PrintJob(Printers.default()).addFile('secret.pdf', '%PDF', { fileType: FileType.PDF, password: 'pw' });
  assert.equal(job.needsEncryption, true);
  await assert.rejects(job.payload(), /needs the session certificate/);
  await assert.rejects(new PrintJob(Printers.default()).payload(), /holds no data/);
});

test('crc32 matches the standard check value', () => {
  assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
});

test('an encrypted password decrypts with the certificate\'s key as CMS EnvelopedData', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-cms-'));
  try {
    const key = path.join(dir, 'key.pem');
    const cert = path.join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-subj', '/CN=session', '-days', '1'], { stdio: 'ignore' });
    const password = 'pässwörd with spaces & symbols';
    const text = await encryptPassword(fs.readFileSync(cert, 'utf8'), password);
    const der = path.join(dir, 'msg.der');
    fs.writeFileSync(der, Buffer.from(text, 'base64'));
    const plain = execFileSync('openssl', ['cms', '-decrypt', '-inform', 'DER', '-in', der, '-recip', cert, '-inkey', key]);
    assert.equal(plain.toString('utf8'), password);
    await assert.rejects(encryptPassword('not a certificate', 'x'), /not a PEM CERTIFICATE/);
    await assert.rejects(encryptPassword(fs.readFileSync(cert, 'utf8'), 'x'.repeat(5000)), /at most 4096 bytes/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
