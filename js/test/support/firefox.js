// Headless Firefox ESR (Debian's) driven over Marionette, its own remote protocol (frames "<length>:<JSON>";
// commands [0, id, name, parameters], replies [1, id, error, result]): enough to open a page and read it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export class Firefox {
  /** @param {string} profile an empty directory @param {Record<string, string | number | boolean>} prefs */
  constructor(profile, prefs = {}) {
    this.profile = profile;
    // Port 0: Firefox picks a free one and writes it to MarionetteActivePort in the profile.
    const all = { 'marionette.port': 0, 'browser.shell.checkDefaultBrowser': false, 'datareporting.policy.dataSubmissionEnabled': false, ...prefs };
    fs.writeFileSync(path.join(profile, 'user.js'),
      Object.entries(all).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    /** @type {import('node:child_process').ChildProcess | null} */ this.child = null;
    /** @type {net.Socket | null} */ this.socket = null;
    this.nextId = 1;
    /** @type {Map<number, { resolve: (v: any) => void, reject: (e: Error) => void }>} */ this.waiting = new Map();
    this.buffer = Buffer.alloc(0);
    this.log = '';
  }

  /** @param {Record<string, string>} env */
  async start(env) {
    const child = spawn('/usr/bin/firefox-esr', ['--headless', '--marionette', '--no-remote', '--profile', this.profile],
      { env: { ...env, MOZ_HEADLESS: '1', MOZ_CRASHREPORTER_DISABLE: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    child.stdout?.on('data', (d) => { this.log += d; });
    child.stderr?.on('data', (d) => { this.log += d; });
    const portFile = path.join(this.profile, 'MarionetteActivePort');
    const deadline = Date.now() + 60000;
    while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').trim()) {
      if (child.exitCode !== null || Date.now() > deadline) throw new Error(`Firefox did not start Marionette:\n${this.log}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    const port = Number(fs.readFileSync(portFile, 'utf8').trim());
    const socket = net.connect(port, '127.0.0.1');
    this.socket = socket;
    const hello = new Promise((resolve) => this.waiting.set(0, { resolve, reject: resolve }));
    socket.on('data', (d) => this.onData(d));
    await hello;
    await this.command('WebDriver:NewSession', { acceptInsecureCerts: true });
  }

  /** @param {Buffer} data */
  onData(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const colon = this.buffer.indexOf(0x3a);
      if (colon < 0) return;
      const length = Number(this.buffer.subarray(0, colon).toString());
      if (this.buffer.length < colon + 1 + length) return;
      const message = JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString());
      this.buffer = this.buffer.subarray(colon + 1 + length);
      // The greeting is an object; replies are [1, id, error, result].
      const [id, error, result] = Array.isArray(message) ? [message[1], message[2], message[3]] : [0, null, message];
      const w = this.waiting.get(id);
      this.waiting.delete(id);
      if (error) w?.reject(new Error(`${error.error}: ${error.message}`));
      else w?.resolve(result);
    }
  }

  /** @param {string} name @param {object} parameters */
  command(name, parameters) {
    const id = this.nextId++;
    const text = JSON.stringify([0, id, name, parameters]);
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket?.write(`${Buffer.byteLength(text)}:${text}`);
    });
  }

  /** @param {string} url */
  navigate(url) { return this.command('WebDriver:Navigate', { url }); }

  /** Runs the body of a function in the page and returns its value. @param {string} script */
  async evaluate(script) {
    return (await this.command('WebDriver:ExecuteScript', { script, args: [] })).value;
  }

  /** Polls a script until it returns a truthy value. @param {string} script @param {number} timeout */
  async waitFor(script, timeout) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(script);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop() {
    this.socket?.destroy();
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  }
}
