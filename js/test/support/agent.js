// Starts the real agent for tests: a private tree under a temporary directory holds its HOME (whose NSS
// database receives the agent's CA on first start, as a user's would), its data directory, runtime
// directory, machine setting file and the places of the system trust store, the Firefox policy and the
// Chromium-family browsers' policies, so the machine's own stores are never touched. The virtual printers of scripts/test-printers (a private cupsd)
// give it printers.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const agentBinary = process.env.VELM_EXECUTABLE ?? path.join(repoRoot, 'build', 'velm');

/** A port that was free a moment ago on 127.0.0.1. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (server.address());
      server.close(() => resolve(port));
    });
  });
}

/** The data directory's name parts come from the build's branding; the agent prints nothing of them, so
 * the test finds the directory the agent created under LOCALAPPDATA. */
function findDataDir(localAppData) {
  for (const company of fs.readdirSync(localAppData)) {
    const dir = path.join(localAppData, company);
    for (const name of fs.readdirSync(dir)) return path.join(dir, name);
  }
  throw new Error(`the agent made no data directory under ${localAppData}`);
}

export class TestPrinters {
  constructor() {
    this.dir = fs.mkdtempSync('/tmp/velm-jsp-');
    fs.chmodSync(this.dir, 0o755);
  }

  start() {
    const out = execFileSync(path.join(repoRoot, 'scripts/test-printers'), ['start', this.dir], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'],
    });
    const m = /CUPS_SERVER=(\S+)/.exec(out);
    if (!m) throw new Error(`scripts/test-printers printed no CUPS_SERVER: ${out}`);
    this.cupsServer = m[1].replace(/^['"]|['"]$/g, '');
    this.captureDir = path.join(this.dir, 'capture');
    return this;
  }

  stop() {
    try {
      execFileSync(path.join(repoRoot, 'scripts/test-printers'), ['stop', this.dir], { stdio: 'ignore' });
    } catch { /* already stopped */ }
  }

  /** The bytes that the raw capture queue received, one entry per job file, oldest first. */
  captured() {
    if (!fs.existsSync(this.captureDir)) return [];
    return fs.readdirSync(this.captureDir).filter((f) => f.endsWith('.bin')).sort()
      .map((f) => fs.readFileSync(path.join(this.captureDir, f)));
  }
}

export class Agent {
  /** @param {{ cupsServer?: string }} [options] */
  constructor(options = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-js-'));
    this.home = path.join(this.root, 'home');
    this.localAppData = path.join(this.root, 'appdata');
    this.runtimeDir = path.join(this.root, 'run');
    this.installDir = path.join(this.root, 'install');
    this.machineConfig = path.join(this.root, 'machine.config');
    /** Stands for "/" where the agent looks for browsers and writes their policies. */
    this.browsersRoot = path.join(this.root, 'browsers');
    for (const d of [this.home, this.localAppData, this.runtimeDir, this.installDir]) fs.mkdirSync(d, { mode: 0o700 });
    fs.writeFileSync(this.machineConfig,
      `<?xml version="1.0"?>\n<CONFIG InstallationDir="${this.installDir}" VaultPassword="test-vault-password"/>\n`);
    this.cupsServer = options.cupsServer;
    /** @type {import('node:child_process').ChildProcess | null} */
    this.child = null;
    this.out = '';
    this.port = 0;
    this.dataDir = '';
  }

  /** An empty SANE configuration directory (no backends). */
  saneDir() {
    const dir = path.join(this.root, 'no-scanners');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'dll.conf'), '');
    return dir;
  }

  env() {
    /** @type {Record<string, string>} */
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      USER: 'dana',
      LANG: 'C.UTF-8',
      HOME: this.home,
      LOCALAPPDATA: this.localAppData,
      XDG_RUNTIME_DIR: this.runtimeDir,
      VELM_MACHINE_CONFIG: this.machineConfig,
      VELM_SYSTEM_TRUST_ROOT: path.join(this.root, 'system-trust'),
      VELM_FIREFOX_POLICY_FILE: path.join(this.root, 'firefox/policies/policies.json'),
      // The Chromium-family browsers' executables and policy folders are looked for under this tree.
      VELM_CHROMIUM_POLICY_ROOT: this.browsersRoot,
      VELM_ELEVATE_COMMAND: '/bin/false',
      // No scanner backend: the suite never reaches the machine's scanners.
      SANE_CONFIG_DIR: this.saneDir(),
    };
    if (this.cupsServer) env.CUPS_SERVER = this.cupsServer;
    return env;
  }

  /** Starts the agent on a free port (the same port again after a stop) and waits until it listens. */
  async start() {
    if (!this.port) this.port = await freePort();
    // The first start writes the configuration file into the data directory; the port goes in by the
    // agent's own option, which stores it and exits.
    execFileSync(agentBinary, [`--Port=${this.port}`], { env: this.env(), stdio: 'ignore' });
    this.dataDir = findDataDir(this.localAppData);
    this.out = '';
    const child = spawn(agentBinary, [], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    child.stdout.on('data', (d) => { this.out += d; });
    child.stderr.on('data', (d) => { this.out += d; });
    const running = `WebSocket server running on ${this.port} (`;
    const deadline = Date.now() + 120000;
    while (!this.out.includes(running)) {
      if (child.exitCode !== null) throw new Error(`the agent exited (${child.exitCode}):\n${this.out}`);
      if (Date.now() > deadline) throw new Error(`the agent did not start:\n${this.out}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  /** Stops the agent with SIGTERM and waits for it. */
  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    await exited;
    clearTimeout(timer);
    this.child = null;
  }

  /** Adds a site (an origin without scheme, such as localhost:8000) to the allow list. */
  allowSite(site) {
    fs.appendFileSync(path.join(this.dataDir, 'allow_list'), `${site}\r\n`);
  }

  /** Adds a site to the block list. */
  blockSite(site) {
    fs.appendFileSync(path.join(this.dataDir, 'block_list'), `${site}\r\n`);
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}
