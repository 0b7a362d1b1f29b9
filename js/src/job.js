// Builds the payload of a client print job: a 32-bit little-endian length, the data section (raw printer
// data, or a ZIP container holding "metadata.json" and the files), then the printer descriptor as JSON text.

const encoder = new TextEncoder();

/** Kinds of file in a ZIP job ("file_type"). */
export const FileType = Object.freeze({
  IMAGE: 0,
  AUTO: 1,
  DOCUMENT: 2,
  WORD: 3,
  SPREADSHEET: 4,
  PDF: 5,
  TEXT: 6,
  GROUP: 7,
  TIFF: 8,
});

/** "file_content_type" of an entry whose archive member is a URL descriptor {"url": ...}. */
export const CONTENT_URL = 4;

/** Archive limits of the writer below (no ZIP64). */
const MAX_ENTRIES = 65535;
const MAX_SIZE = 0xffffffff;

/** @param {string} key camelCase option name @returns {string} the descriptor's snake_case key */
function snake(key) {
  return key.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
}

/** @param {Record<string, unknown>} options */
function snakeKeys(options) {
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const [k, v] of Object.entries(options)) if (v !== undefined) out[snake(k)] = v;
  return out;
}

/** @param {unknown} v @param {string} what */
function requireString(v, what) {
  if (typeof v !== 'string' || v === '') throw new TypeError(`${what} must be a non-empty string`);
  return v;
}

/** @param {unknown} v @param {string} what @param {number} min @param {number} max */
function requireInt(v, what, min, max) {
  if (!Number.isInteger(v) || /** @type {number} */ (v) < min || /** @type {number} */ (v) > max)
    throw new RangeError(`${what} must be an integer from ${min} to ${max}`);
  return /** @type {number} */ (v);
}

/**
 * Printer descriptors of the six targets. Option names are the descriptor keys in camelCase
 * (useDefault → "use_default").
 */
export const Printers = Object.freeze({
  /** The user's default printer. */
  default: () => ({ type: 0 }),
  /**
   * An installed printer by name ("default" means the default printer).
   * @param {string} name
   * @param {{ duplex?: number, paper?: string, tray?: string, useDefault?: boolean,
   *           autoDetectRawModeDataType?: boolean, driverModel?: number }} [options]
   */
  installed(name, options = {}) {
    requireString(name, 'The printer name');
    if (options.duplex !== undefined) requireInt(options.duplex, 'duplex', -1, 3);
    return { type: 1, name, ...snakeKeys(options) };
  },
  /** A parallel port device such as /dev/lp0. @param {string} port */
  parallel(port) {
    return { type: 2, port: requireString(port, 'The parallel port') };
  },
  /**
   * A serial port device.
   * @param {string} port
   * @param {{ baudRate: number, dataBits: number, parity: number, stopBits: number, flowControl: number }} options
   */
  serial(port, options) {
    requireString(port, 'The serial port');
    requireInt(options?.baudRate, 'baudRate', 1, 0x7fffffff);
    requireInt(options.dataBits, 'dataBits', 0, 3);
    requireInt(options.parity, 'parity', 0, 4);
    requireInt(options.stopBits, 'stopBits', 0, 2);
    requireInt(options.flowControl, 'flowControl', 0, 3);
    return { type: 3, port, ...snakeKeys(options) };
  },
  /**
   * A network printer reached over TCP, by address or host name.
   * @param {{ ip?: string, dns?: string, port: number }} options
   */
  network(options) {
    if (!options?.ip && !options?.dns) throw new TypeError('A network printer needs ip or dns');
    requireInt(options.port, 'port', 1, 65535);
    return { type: 4, ...snakeKeys(options) };
  },
  /** The printer that the user picks in the agent's dialog. */
  userSelected: () => ({ type: 5 }),
});

/** @param {Uint8Array | ArrayBuffer | ArrayBufferView | string} data @returns {Uint8Array} */
export function toBytes(data) {
  if (typeof data === 'string') return encoder.encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('File data must be a string, an ArrayBuffer or a typed array');
}

let crcTable = /** @type {Uint32Array | null} */ (null);

/** CRC-32 (IEEE 802.3), as the ZIP format stores it. @param {Uint8Array} bytes */
export function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

/**
 * A ZIP archive of stored (uncompressed) entries with UTF-8 names.
 * @param {{ name: string, data: Uint8Array }[]} entries
 * @returns {Uint8Array}
 */
export function zipStored(entries) {
  if (entries.length > MAX_ENTRIES) throw new RangeError(`A job holds at most ${MAX_ENTRIES} files`);
  const names = entries.map((e) => encoder.encode(e.name));
  let size = 22;
  entries.forEach((e, i) => {
    if (e.data.length > MAX_SIZE) throw new RangeError(`The file ${e.name} is larger than 4 GiB`);
    size += 30 + 46 + 2 * names[i].length + e.data.length;
  });
  if (size > MAX_SIZE) throw new RangeError('The job is larger than 4 GiB');
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  const offsets = [];
  const crcs = [];
  for (let i = 0; i < entries.length; i++) {
    const data = entries[i].data;
    const crc = crc32(data);
    crcs.push(crc);
    offsets.push(at);
    view.setUint32(at, 0x04034b50, true);
    view.setUint16(at + 4, 20, true); // version needed
    view.setUint16(at + 6, 0x0800, true); // names in UTF-8
    view.setUint16(at + 8, 0, true); // stored
    view.setUint32(at + 10, 0x00210000, true); // 1980-01-01 00:00
    view.setUint32(at + 14, crc, true);
    view.setUint32(at + 18, data.length, true);
    view.setUint32(at + 22, data.length, true);
    view.setUint16(at + 26, names[i].length, true);
    view.setUint16(at + 28, 0, true);
    out.set(names[i], at + 30);
    out.set(data, at + 30 + names[i].length);
    at += 30 + names[i].length + data.length;
  }
  const directory = at;
  for (let i = 0; i < entries.length; i++) {
    const data = entries[i].data;
    view.setUint32(at, 0x02014b50, true);
    view.setUint16(at + 4, 20, true);
    view.setUint16(at + 6, 20, true);
    view.setUint16(at + 8, 0x0800, true);
    view.setUint16(at + 10, 0, true);
    view.setUint32(at + 12, 0x00210000, true);
    view.setUint32(at + 16, crcs[i], true);
    view.setUint32(at + 20, data.length, true);
    view.setUint32(at + 24, data.length, true);
    view.setUint16(at + 28, names[i].length, true);
    // extra, comment, disk, internal and external attributes stay 0
    view.setUint32(at + 42, offsets[i], true);
    out.set(names[i], at + 46);
    at += 46 + names[i].length;
  }
  view.setUint32(at, 0x06054b50, true);
  view.setUint16(at + 8, entries.length, true);
  view.setUint16(at + 10, entries.length, true);
  view.setUint32(at + 12, at - directory, true);
  view.setUint32(at + 16, directory, true);
  return out;
}

/**
 * @typedef {{ fileType?: number, copies?: number, fileContentType?: number, password?: string,
 *             [key: string]: unknown }} FileSettings
 */

/**
 * A client print job: either raw printer data or a list of files, and the printer to print them on.
 */
export class PrintJob {
  /** @param {Record<string, unknown>} printer a descriptor from Printers */
  constructor(printer) {
    if (!printer || typeof printer !== 'object' || !Number.isInteger(printer.type))
      throw new TypeError('A print job needs a printer descriptor (see Printers)');
    this.printer = printer;
    /** @type {Uint8Array | null} */
    this.rawData = null;
    /** @type {{ name: string, data: Uint8Array, entry: Record<string, unknown> }[]} */
    this.files = [];
  }

  /**
   * A raw job: the bytes go to the printer unchanged. copies > 1 writes the "PCC=<n>|" prefix, which the
   * agent reads and prints as part of the data.
   * @param {Record<string, unknown>} printer
   * @param {Uint8Array | ArrayBuffer | string} data
   * @param {{ copies?: number }} [options]
   */
  static raw(printer, data, options = {}) {
    const job = new PrintJob(printer);
    const bytes = toBytes(data);
    const copies = options.copies ?? 1;
    requireInt(copies, 'copies', 1, 0x7fffffff);
    if (copies === 1) {
      job.rawData = bytes;
    } else {
      const prefix = encoder.encode(`PCC=${copies}|`);
      job.rawData = new Uint8Array(prefix.length + bytes.length);
      job.rawData.set(prefix);
      job.rawData.set(bytes, prefix.length);
    }
    return job;
  }

  /**
   * Adds a file to a ZIP job. Settings use camelCase names of the "metadata.json" keys (fontSize →
   * "font_size"); `copies` defaults to 1. A `password` is encrypted for the session certificate when the
   * job is sent.
   * @param {string} name archive name, also the document title
   * @param {Uint8Array | ArrayBuffer | string} data
   * @param {FileSettings} [settings]
   */
  addFile(name, data, settings = {}) {
    if (this.rawData) throw new Error('A raw job holds no files');
    requireString(name, 'The file name');
    if (name === 'metadata.json') throw new Error('"metadata.json" is the job description and cannot be a file');
    if (this.files.some((f) => f.name === name)) throw new Error(`The job already holds a file named ${name}`);
    const copies = settings.copies ?? 1;
    requireInt(copies, 'copies', 1, 0x7fffffff);
    const entry = { file_name: name, ...snakeKeys({ ...settings, copies }) };
    this.files.push({ name, data: toBytes(data), entry });
    return this;
  }

  /**
   * Adds a file that the agent downloads itself: the archive member holds {"url": url}.
   * @param {string} name
   * @param {string} url
   * @param {FileSettings} [settings]
   */
  addUrl(name, url, settings = {}) {
    requireString(url, 'The URL');
    return this.addFile(name, JSON.stringify({ url }), { ...settings, fileContentType: CONTENT_URL });
  }

  /** True when a file carries a password that must be encrypted before sending. */
  get needsEncryption() {
    return this.files.some((f) => typeof f.entry.password === 'string' && f.entry.password !== '');
  }

  /**
   * The job payload. `encrypt` turns each plain password into the text the agent decrypts; without it a
   * job with passwords cannot be built.
   * @param {(password: string) => Promise<string>} [encrypt]
   * @returns {Promise<Uint8Array>}
   */
  async payload(encrypt) {
    let data;
    if (this.rawData) {
      data = this.rawData;
    } else {
      if (this.files.length === 0) throw new Error('The job holds no data: add a file or use PrintJob.raw');
      const metadata = [];
      for (const f of this.files) {
        const entry = { ...f.entry };
        if (typeof entry.password === 'string' && entry.password !== '') {
          if (!encrypt) throw new Error('A password needs the session certificate: send the job with client.print');
          entry.password = await encrypt(entry.password);
        }
        metadata.push(entry);
      }
      data = zipStored([
        { name: 'metadata.json', data: encoder.encode(JSON.stringify(metadata)) },
        ...this.files.map((f) => ({ name: f.name, data: f.data })),
      ]);
    }
    return framePayload(data, this.printer);
  }
}

/** @param {Uint8Array} data @param {object} printer */
function framePayload(data, printer) {
  const descriptor = encoder.encode(JSON.stringify(printer));
  const out = new Uint8Array(4 + data.length + descriptor.length);
  new DataView(out.buffer).setInt32(0, data.length, true);
  out.set(data, 4);
  out.set(descriptor, 4 + data.length);
  return out;
}

/**
 * The payload of a print job group: the jobs' payloads one after another, then their locators.
 * @param {Uint8Array[]} payloads
 */
export function groupPayload(payloads) {
  if (payloads.length === 0) throw new Error('A job group needs at least one job');
  let total = 0;
  for (const p of payloads) total += p.length;
  const locators = [];
  let at = 0;
  for (const p of payloads) {
    locators.push({ startIndex: at, endIndex: at + p.length - 1 });
    at += p.length;
  }
  const json = encoder.encode(JSON.stringify(locators));
  const out = new Uint8Array(8 + total + json.length);
  const view = new DataView(out.buffer);
  view.setInt32(0, payloads.length, true);
  view.setInt32(4, total, true);
  at = 8;
  for (const p of payloads) {
    out.set(p, at);
    at += p.length;
  }
  out.set(json, at);
  return out;
}
