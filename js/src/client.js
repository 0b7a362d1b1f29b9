// The connection to the agent and the request envelope. One WebSocket carries every request; each request
// has an 8-character id (binary requests carry it in their last 8 bytes, so every id has that length) and
// all replies name it: results, an error, and the end marker {"id", "type": "message", "last": true}.

import { AgentError, ConnectionError, SiteRefusedError, LocalNetworkAccessError } from './errors.js';
import { AgentStream } from './stream.js';
import { PrintJob, groupPayload } from './job.js';
import { encryptPassword } from './cms.js';
import { PendingRequests } from './pending.js';

export const DEFAULT_PORT = 25443;
/** Requests waiting for replies on one connection; a page that sends more is told so at once. */
export const MAX_PENDING = 10000;

const ID_LENGTH = 8;
/** Ids count through the integers below this and start again: they stay small integers, which format to
 * text without leaving the script engine's fast code (a larger number costs microseconds per request). */
const ID_WRAP = 2 ** 30;
const decoder = new TextDecoder();
const encoder = new TextEncoder();

/** Binary request headers: a client print job, a print job group. */
const JOB_HEADER = Uint8Array.of(0x63, 0x70, 0x6a, 0x02);
const GROUP_HEADER = Uint8Array.of(0x63, 0x70, 0x6a, 0x67, 0x02);

/** The browser's permission for a page to reach loopback, by its names old and new (the first one the
 * browser knows is used). */
const LOCAL_NETWORK_PERMISSIONS = ['loopback-network', 'local-network-access'];

/** A page served from loopback reaches the agent without the browser's local network check (the
 * permission still reads "prompt" there). @param {string} host */
function isLoopbackHost(host) {
  const h = host.toLowerCase().replace(/^\[|\]$/g, '');
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

/**
 * @typedef {{ host?: string, port?: number, user?: string, reconnect?: boolean,
 *   backoff?: { initial?: number, max?: number, factor?: number },
 *   openTimeout?: number, requestTimeout?: number, bufferLimit?: number,
 *   WebSocket?: any, permissions?: any }} ConnectOptions
 */

/**
 * @typedef {{ id: string, type: string, once: boolean,
 *   resolve?: (v: any) => void, reject?: (e: Error) => void, settled?: boolean,
 *   timer?: any, stream?: AgentStream<any>, binary?: boolean }} Pending
 */

/**
 * Opens the connection and resolves once the agent has greeted the page (the site is approved by then).
 * @param {ConnectOptions} [options]
 * @returns {Promise<VelmoraClient>}
 */
export async function connect(options = {}) {
  const client = new VelmoraClient(options);
  await client.open();
  return client;
}

/** @param {unknown} e */
function isUnreachable(e) {
  return e instanceof ConnectionError && !(e instanceof SiteRefusedError) && !(e instanceof LocalNetworkAccessError);
}

/**
 * The text of a request: its data travels as a JSON string inside the envelope. The agent's type names
 * need no escaping, and a request without data has a fixed text, so most requests skip the JSON encoder,
 * whose code is cold again at each of a page's round trips (see pending.js).
 * @param {string} id @param {string} type @param {unknown} data
 */
function requestText(id, type, data) {
  const body = data === undefined ? '"{}"' : JSON.stringify(JSON.stringify(data));
  return '{"id":"' + id + '","type":' + quotedName(type) + ',"data":' + body + '}';
}

/** @param {string} name */
function quotedName(name) {
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    const plain = (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 57) || c === 95;
    if (!plain) return JSON.stringify(name);
  }
  return '"' + name + '"';
}

function ignoreResult() {}

/**
 * Reads one JSON message from an information path of the agent ("getInstances", "getClientAppInfo").
 * @param {any} WS @param {string} url @param {number} timeout
 */
function readInfo(WS, url, timeout) {
  return new Promise((resolve, reject) => {
    const ws = new WS(url);
    const timer = setTimeout(() => { ws.close(); reject(new ConnectionError(`No answer from ${url}`, { url })); }, timeout);
    ws.onmessage = (/** @type {{data: any}} */ e) => {
      clearTimeout(timer);
      ws.close(1000);
      try { resolve(JSON.parse(String(e.data))); } catch (err) { reject(err); }
    };
    ws.onclose = (/** @type {{code: number}} */ e) => {
      clearTimeout(timer);
      reject(new ConnectionError(`${url} closed without an answer (code ${e.code})`, { code: e.code, url }));
    };
  });
}

export class VelmoraClient extends EventTarget {
  /** @param {ConnectOptions} [options] */
  constructor(options = {}) {
    super();
    const WS = options.WebSocket ?? globalThis.WebSocket;
    if (!WS) throw new Error('No WebSocket implementation: pass options.WebSocket');
    this._WS = WS;
    this.host = options.host ?? 'localhost';
    /** The configured (main instance's) port; `port` is the one in use. */
    this.defaultPort = options.port ?? DEFAULT_PORT;
    this.port = this.defaultPort;
    this.user = options.user;
    this.reconnect = options.reconnect ?? true;
    this.backoff = { initial: 250, max: 10000, factor: 2, ...options.backoff };
    this.openTimeout = options.openTimeout ?? 120000;
    this.requestTimeout = options.requestTimeout ?? 0;
    this.bufferLimit = options.bufferLimit;
    /** "blocked": the browser's local network check stopped the connection; it is made again when the
     * permission changes. @type {'idle' | 'connecting' | 'open' | 'reconnecting' | 'blocked' | 'closed'} */
    this.state = 'idle';
    /** The agent's version from its greeting. @type {string | null} */
    this.version = null;
    /** Counts connections made; a reconnection makes a new session on the agent. */
    this.generation = 0;
    /** @type {any} */
    this._ws = null;
    /** @type {PendingRequests<Pending>} */
    this._pending = new PendingRequests();
    this._nextId = Math.floor(Math.random() * ID_WRAP);
    /** Set once the ids have come round: from then on a long-lived stream may still hold the next one. */
    this._idsWrapped = false;
    this._closedByPage = false;
    this._attempt = 0;
    /** @type {any} */
    this._retryTimer = null;
    /** @type {{ generation: number, pem: string } | null} */
    this._certificate = null;
    /** The browser's Permissions API (null where there is none). */
    this._permissions = options.permissions !== undefined ? options.permissions : (globalThis.navigator?.permissions ?? null);
    /** The local network permission's status object, queried once. @type {Promise<any> | null} */
    this._permissionStatus = null;
    /** @type {any} the status object once the query answered */
    this._status = null;
    /** Set once a connection succeeded while the permission read "prompt": this browser reports the
     * permission without enforcing it (Firefox ESR), so "prompt" blocks nothing here. */
    this._promptIgnored = false;

    this.printers = {
      /** @returns {Promise<string[]>} */
      list: () => this._result('printers_list'),
      /** @param {{ detailLevel?: number, printerName?: string, printerIcon?: number }} [o] */
      completeList: (o = {}) =>
        this._result('printers_complete_list', {
          detail_level: o.detailLevel, printer_name: o.printerName, printer_icon: o.printerIcon,
        }),
      /** @param {string} printer */
      defaultPaperName: (printer) => this._result('get_default_paper_name', { printer_name: printer }),
      /** @param {string} printer */
      defaultTrayName: (printer) => this._result('get_default_tray_name', { printer_name: printer }),
      /** @param {string} printer @param {string} paper */
      paperInfo: (printer, paper) => this._result('get_paper_info', { printer_name: printer, paper_name: paper }),
      /** @param {string} printer */
      papers: async (printer) => (await this._result('get_papers', { printer_name: printer })).papers ?? [],
      /** @param {string} printer */
      trays: async (printer) => (await this._result('get_trays', { printer_name: printer })).trays ?? [],
      refresh: () => this._result('refresh_printers').then(() => undefined),
      /** @param {'creation' | 'deletion' | 'modification'} kind */
      watch: (kind) => {
        if (!['creation', 'deletion', 'modification'].includes(kind))
          throw new TypeError('watch takes "creation", "deletion" or "modification"');
        return this.stream(`on_printer_${kind}`);
      },
    };
    this.serial = {
      /** @param {Record<string, unknown>} o */
      open: (o) => this.stream('serial', {
        port: o.port, baud_rate: o.baudRate, data_bits: o.dataBits, flow_control: o.flowControl,
        parity: o.parity, stop_bits: o.stopBits, end: o.end,
      }),
    };
    this.tcp = {
      /** @param {{ address: string, port: number, timeout?: number, receiveBufferSize?: number }} o */
      open: (o) => this.stream('tcp', {
        address: o.address, port: o.port, timeout: o.timeout, receive_buffer_size: o.receiveBufferSize,
      }),
    };
  }

  /** The URL of the connection in use. */
  get url() {
    return `wss://${this.host}:${this.port}/`;
  }

  /** Connects (discovering the user's own instance when `user` was given). Before the first connection,
   * a "permissionprompt" event tells the page that the browser is about to ask the user (or cannot ask). */
  async open() {
    if (this.state === 'open') return;
    this._closedByPage = false;
    this.state = 'connecting';
    if (this.generation === 0 && (await this._checkedPermission()) === 'prompt')
      this.dispatchEvent(Object.assign(new Event('permissionprompt'), { state: 'prompt' }));
    try {
      if (this.user !== undefined) this.port = await this._discoverPort();
      await this._connectOnce();
    } catch (e) {
      throw await this._blockedOr(e);
    }
  }

  /**
   * The browser's permission for this page to reach the agent on this device (Local Network Access):
   * "granted", "denied", "prompt" (the browser asks, or refuses where it cannot ask), or "unsupported"
   * where the browser has no such permission.
   * @returns {Promise<'granted' | 'denied' | 'prompt' | 'unsupported'>}
   */
  async permissionState() {
    const status = await this._localNetworkStatus();
    return status ? status.state : 'unsupported';
  }

  _localNetworkStatus() {
    if (!this._permissionStatus) this._permissionStatus = this._queryPermission();
    return this._permissionStatus;
  }

  async _queryPermission() {
    if (!this._permissions?.query) return null;
    for (const name of LOCAL_NETWORK_PERMISSIONS) {
      let status;
      try {
        status = await this._permissions.query({ name });
      } catch {
        continue;  // a name this browser does not know
      }
      status.addEventListener('change', () => this._onPermissionChange(status.state));
      this._status = status;
      return status;
    }
    return null;
  }

  /** The permission as it bears on this page: "granted" where the browser does not check (no such
   * permission, or a page on loopback itself). */
  async _checkedPermission() {
    if (isLoopbackHost(globalThis.location?.hostname ?? '')) return 'granted';
    const state = await this.permissionState();
    return state === 'unsupported' || (state === 'prompt' && this._promptIgnored) ? 'granted' : state;
  }

  /**
   * A connection that failed while the browser's check stands in its way becomes a LocalNetworkAccessError
   * and the client waits for the permission to change; any other error comes back unchanged.
   * @param {unknown} e
   */
  async _blockedOr(e) {
    if (!isUnreachable(e) || this._closedByPage) return e;
    const state = await this._checkedPermission();
    if (state !== 'prompt' && state !== 'denied') return e;
    this.state = 'blocked';
    return new LocalNetworkAccessError(this.url, state, { code: /** @type {ConnectionError} */ (e).code, client: this });
  }

  /** @param {string} state */
  _onPermissionChange(state) {
    this.dispatchEvent(Object.assign(new Event('permissionchange'), { state }));
    if (this.state !== 'blocked' || this._closedByPage || state === 'denied') return;
    this.state = this.generation > 0 ? 'reconnecting' : 'connecting';
    this._retryTimer = setTimeout(() => this._attemptConnection(), 0);
  }

  /** Looks the user up in the main instance's list; their own instance may listen on another port. */
  async _discoverPort() {
    const url = `wss://${this.host}:${this.defaultPort}/getInstances`;
    const listing = /** @type {{ instances?: { user: string, port: number }[] }} */ (
      await readInfo(this._WS, url, Math.min(this.openTimeout, 10000)));
    const entry = listing.instances?.find((i) => i.user === this.user);
    return entry && Number.isInteger(entry.port) ? entry.port : this.defaultPort;
  }

  /** @returns {Promise<void>} resolves on the greeting */
  _connectOnce() {
    return new Promise((resolve, reject) => {
      const url = this.url;
      /** @type {any} */
      let ws;
      try {
        ws = new this._WS(url);
      } catch (e) {
        reject(new ConnectionError(`Cannot open ${url}: ${/** @type {Error} */ (e).message}`, { url }));
        return;
      }
      ws.binaryType = 'arraybuffer';
      this._ws = ws;
      let greeted = false;
      const timer = setTimeout(() => {
        if (greeted) return;
        ws.close();
        reject(new ConnectionError(`The agent at ${url} did not greet the page within ${this.openTimeout} ms`, { url }));
      }, this.openTimeout);
      ws.onmessage = (/** @type {{ data: any }} */ e) => {
        if (greeted) return this._onMessage(e.data);
        // The first message of an accepted connection is the greeting {"version", "connection": "CONNECTED"}.
        let greeting;
        try { greeting = JSON.parse(String(e.data)); } catch { greeting = null; }
        if (!greeting || greeting.connection !== 'CONNECTED') return;
        greeted = true;
        clearTimeout(timer);
        this.version = typeof greeting.version === 'string' ? greeting.version : null;
        this.generation++;
        this._attempt = 0;
        if (this._status?.state === 'prompt') this._promptIgnored = true;
        const reconnected = this.state === 'reconnecting';
        this.state = 'open';
        this.dispatchEvent(new Event(reconnected ? 'reconnect' : 'open'));
        resolve();
      };
      ws.onclose = (/** @type {{ code: number, reason?: string }} */ e) => {
        clearTimeout(timer);
        if (this._ws !== ws) return;
        this._ws = null;
        if (!greeted) {
          const error = e.code === 403
            ? new SiteRefusedError(url)
            : new ConnectionError(`Cannot reach the agent at ${url} (close code ${e.code}); is it running?`,
              { code: e.code, url });
          reject(error);
          return;
        }
        this._onLost(e.code, e.reason);
      };
      ws.onerror = () => { /* the close event follows with the code */ };
    });
  }

  /** @param {number} code @param {string} [reason] the agent's reason, when it gave one */
  _onLost(code, reason) {
    const why = reason ? `close code ${code}: ${reason}` : `close code ${code}`;
    const error = this._closedByPage
      ? new ConnectionError('The page closed the connection to the agent', { code, url: this.url })
      : new ConnectionError(`The connection to the agent was lost (${why})`, { code, url: this.url });
    this._failAll(error);
    if (this._closedByPage || !this.reconnect || code === 403) {
      this.state = 'closed';
      this.dispatchEvent(new Event('close'));
      return;
    }
    this.state = 'reconnecting';
    this.dispatchEvent(new Event('disconnect'));
    this._scheduleRetry();
  }

  _scheduleRetry() {
    const { initial, max, factor } = this.backoff;
    const delay = Math.min(max, initial * factor ** this._attempt);
    this._attempt++;
    this._retryTimer = setTimeout(() => this._attemptConnection(), delay);
  }

  /** One reconnection attempt; a failure schedules the next, unless the site was refused or the browser
   * blocks the connection (then the permission's change brings the next attempt). */
  async _attemptConnection() {
    this._retryTimer = null;
    if (this._closedByPage) return;
    try {
      if (this.user !== undefined) this.port = await this._discoverPort();
      await this._connectOnce();
    } catch (failure) {
      const e = await this._blockedOr(failure);
      if (this._closedByPage) return;
      if (e instanceof SiteRefusedError) {
        this.state = 'closed';
        this.dispatchEvent(new Event('close'));
        return;
      }
      if (e instanceof LocalNetworkAccessError) {
        this.dispatchEvent(Object.assign(new Event('blocked'), { error: e }));
        return;
      }
      this._scheduleRetry();
    }
  }

  /** Resolves when the connection is open (at once if it is). */
  ready() {
    if (this.state === 'open') return Promise.resolve();
    if (this.state === 'closed' || this.state === 'idle')
      return Promise.reject(new ConnectionError('The client is not connected; call open()'));
    return new Promise((resolve, reject) => {
      const onOpen = () => { cleanup(); resolve(undefined); };
      const onClose = () => { cleanup(); reject(new ConnectionError('The connection to the agent was closed')); };
      const cleanup = () => {
        this.removeEventListener('open', onOpen);
        this.removeEventListener('reconnect', onOpen);
        this.removeEventListener('close', onClose);
      };
      this.addEventListener('open', onOpen);
      this.addEventListener('reconnect', onOpen);
      this.addEventListener('close', onClose);
    });
  }

  /** Closes the connection for good; pending requests fail with a ConnectionError. */
  close() {
    this._closedByPage = true;
    if (this._retryTimer) clearTimeout(this._retryTimer);
    this._retryTimer = null;
    const ws = this._ws;
    if (ws) {
      ws.close(1000);
    } else if (this.state !== 'closed') {
      this.state = 'closed';
      this._failAll(new ConnectionError('The page closed the connection to the agent'));
      this.dispatchEvent(new Event('close'));
    }
  }

  /** @param {Error} error */
  _failAll(error) {
    const pending = this._pending.takeAll();
    this._certificate = null;
    for (const p of pending) this._settleError(p, error);
  }

  /** @param {Pending} p @param {Error} error */
  _settleError(p, error) {
    if (p.timer) clearTimeout(p.timer);
    if (p.stream) p.stream._fail(error);
    else if (!p.settled) { p.settled = true; p.reject?.(error); }
  }

  _newId() {
    if (this._pending.size >= MAX_PENDING)
      throw new ConnectionError(`${MAX_PENDING} requests are already waiting for the agent`);
    for (;;) {
      let n = this._nextId + 1;
      if (n === ID_WRAP) {
        n = 0;
        this._idsWrapped = true;
      }
      this._nextId = n;
      const id = n.toString(36).padStart(ID_LENGTH, '0');
      if (!this._idsWrapped || this._pending.get(id) === undefined) return id;
    }
  }

  _socket() {
    if (this.state !== 'open' || !this._ws) {
      throw new ConnectionError(this.state === 'reconnecting'
        ? 'Not connected to the agent: reconnecting'
        : 'Not connected to the agent');
    }
    return this._ws;
  }

  /** @param {any} raw */
  _onMessage(raw) {
    if (typeof raw !== 'string') return this._onBinary(new Uint8Array(raw));
    let envelope;
    try { envelope = JSON.parse(raw); } catch { return; }
    const p = this._pending.get(envelope.id);
    if (!p) {
      if (envelope.type === 'error') {
        this.dispatchEvent(Object.assign(new Event('agenterror'), { error: new AgentError(envelope.data, { id: envelope.id }) }));
      }
      return;
    }
    if (envelope.type === 'error') {
      // An error ends the request for the page. The end marker usually follows (not after a malformed
      // request), so the entry goes now; ids are not reused, and a late end marker finds nothing.
      this._pending.delete(p.id);
      this._settleError(p, new AgentError(String(envelope.data), { id: p.id, type: p.type }));
      return;
    }
    if (envelope.last === true) {
      this._pending.delete(p.id);
      if (p.timer) clearTimeout(p.timer);
      if (p.stream) p.stream._end();
      else if (!p.settled) {
        p.settled = true;
        p.reject?.(new AgentError(`The agent ended the request ${p.id} (${p.type}) without a reply`, { id: p.id, type: p.type }));
      }
      return;
    }
    if (p.stream) {
      p.stream._push(envelope.data);
      return;
    }
    if (!p.settled) {
      p.settled = true;
      if (p.timer) clearTimeout(p.timer);
      p.resolve?.(envelope.data);
    }
  }

  /** A binary reply: the handler's bytes followed by the request id. @param {Uint8Array} bytes */
  _onBinary(bytes) {
    if (bytes.length < ID_LENGTH) return;
    const id = decoder.decode(bytes.subarray(bytes.length - ID_LENGTH));
    const p = this._pending.get(id);
    if (p?.stream) p.stream._push(bytes.subarray(0, bytes.length - ID_LENGTH));
  }

  /**
   * Sends one request and resolves with the data of its result (rejects with the agent's error text).
   * @param {string} type
   * @param {Record<string, unknown>} [data]
   * @returns {Promise<any>}
   */
  request(type, data) {
    let ws;
    let id;
    try {
      ws = this._socket();
      id = this._newId();
    } catch (e) {
      return Promise.reject(e);
    }
    const text = requestText(id, type, data);
    return new Promise((resolve, reject) => {
      /** @type {Pending} */
      const p = { id, type, once: true, resolve, reject, settled: false };
      if (this.requestTimeout > 0) {
        p.timer = setTimeout(() => {
          if (p.settled) return;
          p.settled = true;
          // The request is over for the page: it no longer counts against MAX_PENDING, and a late reply
          // finds nothing.
          if (this._pending.get(id) === p) this._pending.delete(id);
          reject(new ConnectionError(`No reply to ${type} within ${this.requestTimeout} ms`));
        }, this.requestTimeout);
      }
      this._pending.add(p);
      ws.send(text);
    });
  }

  /** @param {string} type @param {Record<string, unknown>} [data] */
  async _result(type, data) {
    return (await this.request(type, data)).result;
  }

  /**
   * Opens a request that answers several times (watchers, sessions): iterate it with `for await`.
   * @param {string} type
   * @param {Record<string, unknown>} [data]
   * @returns {AgentStream<any>}
   */
  stream(type, data) {
    const ws = this._socket();
    const id = this._newId();
    const generation = this.generation;
    const stream = this._register(id, type, (follow) => {
      if (this.generation !== generation || this.state !== 'open')
        throw new ConnectionError('The connection that carried this request has ended');
      this._socket().send(requestText(id, type, follow));
    });
    ws.send(requestText(id, type, data));
    return stream;
  }

  /** @param {string} id @param {string} type @param {((d: object) => void) | null} send */
  _register(id, type, send) {
    const stream = new AgentStream({
      id, type, send, bufferLimit: this.bufferLimit,
      cancel: () => { this._pending.delete(id); },
    });
    this._pending.add({ id, type, once: false, stream });
    return stream;
  }

  /** @param {Uint8Array} header @param {Uint8Array} payload @param {string} id */
  _sendBinary(header, payload, id) {
    const message = new Uint8Array(header.length + payload.length + 2 + ID_LENGTH);
    message.set(header);
    message.set(payload, header.length);
    // The two bytes before the id are not interpreted by the agent; they stay 0.
    message.set(encoder.encode(id), header.length + payload.length + 2);
    this._socket().send(message);
  }

  /** Encrypts a password for this connection's session certificate. @param {string} password */
  async encryptPassword(password) {
    const generation = this.generation;
    if (!this._certificate || this._certificate.generation !== generation) {
      const reply = await this._result('session_certificate');
      this._certificate = { generation, pem: reply.certificate };
    }
    const text = await encryptPassword(this._certificate.pem, password);
    if (this.generation !== generation)
      throw new ConnectionError('The connection changed while the password was encrypted; send the job again');
    return text;
  }

  /**
   * Sends a print job; the stream yields "Parsing OK", the job states and "ClientPrintJob done", and fails
   * with the agent's text when the job is cancelled.
   * @param {PrintJob} job
   * @returns {Promise<AgentStream<any>>}
   */
  async print(job) {
    if (!(job instanceof PrintJob)) throw new TypeError('print takes a PrintJob');
    const payload = await job.payload((password) => this.encryptPassword(password));
    return this._sendJob(JOB_HEADER, payload, 'client print job');
  }

  /**
   * Sends several jobs as one print job group.
   * @param {PrintJob[]} jobs
   */
  async printGroup(jobs) {
    const payloads = [];
    for (const job of jobs) payloads.push(await job.payload((password) => this.encryptPassword(password)));
    return this._sendJob(GROUP_HEADER, groupPayload(payloads), 'print job group');
  }

  /** @param {Uint8Array} header @param {Uint8Array} payload @param {string} type */
  _sendJob(header, payload, type) {
    this._socket();
    const id = this._newId();
    const stream = this._register(id, type, null);
    const push = stream._push.bind(stream);
    // A cancellation object ({"id": -1, "description": "Job cancelled: ..."}) is the job's failure: the
    // stream yields it and then fails with the agent's text.
    stream._push = (/** @type {any} */ item) => {
      push(item);
      if (item && item.id === -1 && typeof item.description === 'string' && item.description.startsWith('Job cancelled: ')) {
        this._pending.delete(id);
        stream._fail(new AgentError(item.description, { id, type, data: item }));
      }
    };
    try {
      this._sendBinary(header, payload, id);
    } catch (e) {
      this._pending.delete(id);
      throw e;
    }
    return stream;
  }

  /**
   * Scans pages; the stream yields each page as encoded image bytes.
   * @param {Record<string, unknown>} o
   */
  scan(o) {
    const stream = this.stream('scan_job', {
      scanner_name: o.scannerName, pixel_mode: o.pixelMode, resolution: o.resolution,
      output_image_format: o.outputImageFormat, enable_duplex: o.enableDuplex, enable_feeder: o.enableFeeder,
      feeder_count: o.feederCount, jpg_compression_quality: o.jpgCompressionQuality, threshold: o.threshold,
      dither: o.dither, pdf_title: o.pdfTitle,
    });
    // The empty binary message marks the end of the transfers (the end marker follows); it is no page.
    const push = stream._push.bind(stream);
    stream._push = (/** @type {any} */ item) => {
      if (item instanceof Uint8Array && item.length === 0) return;
      push(item);
    };
    return stream;
  }

  /** Resolves when the agent answers. */
  ping() {
    return this.request('ping').then(ignoreResult);
  }

  /** The agent's version (four numbers). @returns {Promise<string>} */
  about() { return this._result('about'); }
  /** @returns {Promise<string>} */
  update() { return this._result('update'); }
  /** @returns {Promise<string[]>} */
  fontsList() { return this._result('fonts_list'); }
  /** @returns {Promise<string[]>} */
  serialPortsList() { return this._result('serial_ports_list'); }
  /** @returns {Promise<string[]>} */
  scannerList() { return this._result('scanner_list'); }
  /** @returns {Promise<string>} */
  macAddress() { return this._result('mac_address'); }
  /** @returns {Promise<string>} */
  getUser() { return this._result('get_user'); }
  /** @returns {Promise<{ certificate: string, public_key: string }>} */
  sessionCertificate() { return this._result('session_certificate'); }
  /** @param {string} printer @param {string} paper */
  paperInfo(printer, paper) { return this.printers.paperInfo(printer, paper); }
}
