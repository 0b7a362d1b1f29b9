// Types of the Velmora client library.

export const DEFAULT_PORT: 25443;
export const MAX_PENDING: number;

export class AgentError extends Error {
  readonly name: 'AgentError';
  /** The request id the error belongs to. */
  id?: string;
  /** The message type of the request. */
  type?: string;
  /** The reply object that carried the error, for a cancelled print job. */
  data?: unknown;
}

export class ConnectionError extends Error {
  /** WebSocket close code, when the socket closed. */
  code?: number;
  url?: string;
}

export class SiteRefusedError extends ConnectionError {
  code: 403;
}

/** The browser's Local Network Access check kept the page from the agent: the site is public and the user
 * has not allowed it to reach this device ("prompt": not answered, or a browser that cannot ask) or refused
 * it ("denied"). The client waits and connects again when the permission changes. */
export class LocalNetworkAccessError extends ConnectionError {
  readonly name: 'LocalNetworkAccessError';
  /** The browser's permission when the connection failed. */
  permission: 'prompt' | 'denied';
  /** The client that connects again once the permission changes (resolve its ready()). */
  client?: VelmoraClient;
}

/** The browser's permission for a page to reach the agent on this device. */
export type LocalNetworkPermission = 'granted' | 'denied' | 'prompt' | 'unsupported';

/** Events of the client beside the standard ones. */
export interface VelmoraClientEventMap {
  open: Event;
  reconnect: Event;
  disconnect: Event;
  close: Event;
  agenterror: Event & { error: AgentError };
  /** Before the first connection, while the browser's permission is "prompt": it is about to ask the user
   * (or, headless or in a kiosk, to refuse). */
  permissionprompt: Event & { state: 'prompt' };
  /** The browser's permission changed; a blocked client connects again unless it is now "denied". */
  permissionchange: Event & { state: LocalNetworkPermission };
  /** A reconnection was blocked by the browser's check; the client waits for the permission to change. */
  blocked: Event & { error: LocalNetworkAccessError };
}

export interface ConnectOptions {
  /** Default "localhost". */
  host?: string;
  /** The main instance's port, default 25443. */
  port?: number;
  /** The operating-system user whose own instance to use (looked up in the main instance's list). */
  user?: string;
  /** Reconnect after the agent goes away (default true). */
  reconnect?: boolean;
  /** Delays of the reconnection attempts in ms: initial × factor^n, at most max (250, 2, 10000). */
  backoff?: { initial?: number; max?: number; factor?: number };
  /** How long to wait for the agent's greeting (the user may be asked about the site), default 120000 ms. */
  openTimeout?: number;
  /** Fail a one-shot request without reply after this many ms; 0 (default) waits until the connection goes. */
  requestTimeout?: number;
  /** Unread results a stream may hold before it fails (default 10000). */
  bufferLimit?: number;
  /** A WebSocket class (the browser's by default). */
  WebSocket?: unknown;
  /** The Permissions API that holds the local network permission (navigator.permissions by default; null
   * for none). */
  permissions?: { query(descriptor: { name: string }): Promise<{ state: string } & EventTarget> } | null;
}

export class AgentStream<T> implements AsyncIterable<T> {
  readonly id: string;
  readonly type: string;
  /** Settles with the end marker; rejects with an AgentError or a ConnectionError. */
  readonly done: Promise<void>;
  readonly ended: boolean;
  /** Sends a follow-up message with this request's id. */
  send(data: object): void;
  /** Ends the request ({"close": true}, or only stops listening for print jobs). */
  close(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterator<T>;
}

export interface BasicPrinter {
  name: string;
  default: boolean;
  XDPI: number;
  YDPI: number;
  isLocal: boolean;
  isNetwork: boolean;
  isShared: boolean;
  connected: boolean;
  BIDIEnabled: boolean;
  trays: string[];
  papers: string[];
  port: string;
  duplex: boolean;
  icon: string;
}

/** Printer details at detail level 1: every field may be null. */
export type ExtendedPrinter = Record<string, string | number | boolean | string[] | number[] | null>;

export interface PaperInfo {
  dpi: number;
  width: number;
  height: number;
  printableArea: { left: number; top: number; right: number; bottom: number };
}

export interface PrintJobStatus {
  id: number | null;
  state: number | null;
  'state-description': string | null;
  'completed-pages'?: number | null;
  'date-completed'?: string | null;
  'date-creation'?: string | null;
  'date-processing'?: string | null;
  name?: string | null;
  printer?: string | null;
  'total-pages'?: number | null;
  user?: string | null;
  paper?: string | null;
  priority?: number | null;
  'total-bytes'?: number | null;
  'printed-bytes'?: number | null;
}

/** What a print job's stream yields. */
export type PrintJobUpdate =
  | { result: 'Parsing OK. Starting printing' | 'ClientPrintJob done' }
  | { file: string; id: -1; description: string; client_job_index?: number }
  | PrintJobStatus;

export interface PrinterEvent {
  event: number;
  update: ExtendedPrinter;
}

export type PrinterDescriptor = { type: 0 | 1 | 2 | 3 | 4 | 5; [key: string]: unknown };

export const Printers: {
  default(): PrinterDescriptor;
  installed(name: string, options?: {
    duplex?: number; paper?: string; tray?: string; useDefault?: boolean;
    autoDetectRawModeDataType?: boolean; driverModel?: number;
  }): PrinterDescriptor;
  parallel(port: string): PrinterDescriptor;
  serial(port: string, options: { baudRate: number; dataBits: number; parity: number; stopBits: number; flowControl: number }): PrinterDescriptor;
  network(options: { ip?: string; dns?: string; port: number }): PrinterDescriptor;
  userSelected(): PrinterDescriptor;
};

export const FileType: {
  readonly IMAGE: 0; readonly AUTO: 1; readonly DOCUMENT: 2; readonly WORD: 3; readonly SPREADSHEET: 4;
  readonly PDF: 5; readonly TEXT: 6; readonly GROUP: 7; readonly TIFF: 8;
};
export const CONTENT_URL: 4;

/** Per-file settings: the "metadata.json" keys in camelCase (fontSize for "font_size"). */
export interface FileSettings {
  fileType?: number;
  copies?: number;
  fileContentType?: number;
  range?: string;
  manualDuplex?: boolean;
  reverse?: boolean;
  duplexMessage?: string;
  /** Plain text; encrypted for the session certificate when the job is sent. */
  password?: string;
  fromPage?: number;
  toPage?: number;
  grayscale?: boolean;
  annotations?: boolean;
  autoRotate?: boolean;
  autoCenter?: boolean;
  rotation?: 0 | 1 | 2 | 3;
  sizing?: 0 | 1;
  fontName?: string;
  color?: string;
  fontSize?: number;
  marginLeft?: number;
  marginTop?: number;
  marginRight?: number;
  marginBottom?: number;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strikethrough?: boolean;
  alignment?: 0 | 1 | 2 | 3 | 4;
  orientation?: 0 | 1 | 2 | 3;
}

export type FileData = Uint8Array | ArrayBuffer | string;

export class PrintJob {
  constructor(printer: PrinterDescriptor);
  readonly printer: PrinterDescriptor;
  static raw(printer: PrinterDescriptor, data: FileData, options?: { copies?: number }): PrintJob;
  addFile(name: string, data: FileData, settings?: FileSettings): this;
  addUrl(name: string, url: string, settings?: FileSettings): this;
  readonly needsEncryption: boolean;
  payload(encrypt?: (password: string) => Promise<string>): Promise<Uint8Array>;
}

export function zipStored(entries: { name: string; data: Uint8Array }[]): Uint8Array;
export function crc32(bytes: Uint8Array): number;
export function groupPayload(payloads: Uint8Array[]): Uint8Array;
export function encryptPassword(certificatePem: string, password: string): Promise<string>;

export interface SerialOptions {
  port: string;
  baudRate: number;
  dataBits: 0 | 1 | 2 | 3;
  flowControl: 0 | 1 | 2;
  parity: 0 | 1 | 2 | 3 | 4;
  stopBits: 0 | 1 | 2;
  /** Terminator that releases received text, default "\r\n". */
  end?: string;
}

export type SerialUpdate = { result: 'Open' } | { data: string } | { cts: boolean } | { dsr: boolean };
export type TcpUpdate = { result: 'Connected' } | { data: string };

export interface ScanOptions {
  scannerName: string;
  pixelMode?: 0 | 1 | 2;
  resolution: number;
  outputImageFormat?: 0 | 1 | 2 | 3;
  enableDuplex?: boolean;
  enableFeeder?: boolean;
  feederCount?: number;
  jpgCompressionQuality?: number;
  threshold?: number;
  dither?: number;
  pdfTitle?: string;
}

export class VelmoraClient extends EventTarget {
  constructor(options?: ConnectOptions);
  readonly host: string;
  readonly defaultPort: number;
  readonly port: number;
  readonly url: string;
  /** "blocked": the browser's local network check refused the connection; the client connects again when
   * the permission changes. */
  readonly state: 'idle' | 'connecting' | 'open' | 'reconnecting' | 'blocked' | 'closed';
  /** The agent's version from its greeting. */
  readonly version: string | null;
  /** Counts connections; each reconnection is a new session on the agent. */
  readonly generation: number;

  /** Rejects with a LocalNetworkAccessError when the browser's check refused the connection, a
   * SiteRefusedError when the agent refused the site, else a ConnectionError ("is it running?"). */
  open(): Promise<void>;
  ready(): Promise<void>;
  /** The browser's permission for this page to reach the agent ("loopback-network", else
   * "local-network-access"; "unsupported" where the browser has neither). */
  permissionState(): Promise<LocalNetworkPermission>;
  addEventListener<K extends keyof VelmoraClientEventMap>(type: K, listener: (event: VelmoraClientEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  close(): void;

  /** Any request: resolves with its result's data. */
  request(type: string, data?: Record<string, unknown>): Promise<any>;
  /** Any request that answers several times. */
  stream<T = any>(type: string, data?: Record<string, unknown>): AgentStream<T>;

  ping(): Promise<void>;
  about(): Promise<string>;
  update(): Promise<string>;
  fontsList(): Promise<string[]>;
  serialPortsList(): Promise<string[]>;
  scannerList(): Promise<string[]>;
  macAddress(): Promise<string>;
  getUser(): Promise<string>;
  sessionCertificate(): Promise<{ certificate: string; public_key: string }>;
  paperInfo(printer: string, paper: string): Promise<PaperInfo | Record<string, never>>;
  encryptPassword(password: string): Promise<string>;

  readonly printers: {
    list(): Promise<string[]>;
    completeList(options: { detailLevel: 1; printerName: string; printerIcon?: number }): Promise<ExtendedPrinter>;
    completeList(options: { detailLevel: 1; printerIcon?: number }): Promise<ExtendedPrinter[]>;
    completeList(options: { printerName: string; detailLevel?: number; printerIcon?: number }): Promise<BasicPrinter>;
    completeList(options?: { detailLevel?: number; printerIcon?: number }): Promise<BasicPrinter[]>;
    defaultPaperName(printer: string): Promise<string>;
    defaultTrayName(printer: string): Promise<string>;
    paperInfo(printer: string, paper: string): Promise<PaperInfo | Record<string, never>>;
    papers(printer: string): Promise<string[]>;
    trays(printer: string): Promise<string[]>;
    refresh(): Promise<void>;
    watch(kind: 'creation' | 'deletion' | 'modification'): AgentStream<{ result: 'OK' } | PrinterEvent>;
  };
  readonly serial: { open(options: SerialOptions): AgentStream<SerialUpdate> };
  readonly tcp: { open(options: { address: string; port: number; timeout?: number; receiveBufferSize?: number }): AgentStream<TcpUpdate> };

  print(job: PrintJob): Promise<AgentStream<PrintJobUpdate>>;
  printGroup(jobs: PrintJob[]): Promise<AgentStream<PrintJobUpdate>>;
  /** Yields the reply {"result": "Parsing OK. Starting scanning"}, then each page's encoded bytes. */
  scan(options: ScanOptions): AgentStream<{ result: string } | Uint8Array>;
}

export function connect(options?: ConnectOptions): Promise<VelmoraClient>;
