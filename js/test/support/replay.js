// A WebSocket stand-in that plays one side of a recorded exchange: it checks that the library sends what
// was recorded (request ids aside) and answers with the recorded replies, carrying the live ids.
//
// Frames: { send: text | base64, binary?: true } expected from the page; { recv: text | base64, binary?: true }
// delivered to it; { close: code, reason? } closes the socket from the agent's side.
import assert from 'node:assert/strict';

/** The request id inside a frame the page sent. @param {string | Uint8Array} data */
function idOf(data) {
  if (typeof data === 'string') return JSON.parse(data).id;
  return Buffer.from(data.subarray(data.length - 8)).toString('utf8');
}

/** The frame without its id, for comparison. @param {string | Uint8Array} data */
function withoutId(data) {
  if (typeof data === 'string') {
    const o = JSON.parse(data);
    delete o.id;
    return o;
  }
  return Buffer.from(data.subarray(0, data.length - 8)).toString('base64');
}

/**
 * @param {{ send?: string, recv?: string, binary?: boolean, close?: number, reason?: string }[]} frames
 * @returns {{ WebSocket: any, sockets: any[], done: () => boolean, sent: (string | Uint8Array)[] }}
 */
export function replay(frames) {
  let at = 0;
  /** recorded id → live id */
  const ids = new Map();
  const sockets = [];
  /** @type {(string | Uint8Array)[]} */
  const sent = [];

  const live = (/** @type {string} */ text) => {
    for (const [recorded, current] of ids) text = text.split(recorded).join(current);
    return text;
  };

  class ReplaySocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.binaryType = 'blob';
      /** @type {any} */ this.onopen = null;
      /** @type {any} */ this.onmessage = null;
      /** @type {any} */ this.onclose = null;
      /** @type {any} */ this.onerror = null;
      sockets.push(this);
      setTimeout(() => { this.readyState = 1; this.onopen?.({}); this._deliver(); }, 0);
    }

    _deliver() {
      while (at < frames.length && this.readyState === 1) {
        const f = frames[at];
        if (f.send !== undefined) return;
        at++;
        if (f.close !== undefined) { this._closed(f.close, f.reason); return; }
        if (f.binary) {
          const bytes = Buffer.from(/** @type {string} */ (f.recv), 'base64');
          const id = bytes.subarray(bytes.length - 8).toString('utf8');
          const out = Buffer.concat([bytes.subarray(0, bytes.length - 8), Buffer.from(ids.get(id) ?? id)]);
          this.onmessage?.({ data: out.buffer.slice(out.byteOffset, out.byteOffset + out.length) });
        } else {
          this.onmessage?.({ data: live(/** @type {string} */ (f.recv)) });
        }
      }
    }

    /** @param {string | Uint8Array} data */
    send(data) {
      if (this.readyState !== 1) throw new Error('send on a socket that is not open');
      sent.push(data);
      const f = frames[at];
      assert.ok(f && f.send !== undefined, `the page sent a frame the recording does not have: ${String(data).slice(0, 200)}`);
      at++;
      const recordedData = f.binary ? new Uint8Array(Buffer.from(f.send, 'base64')) : f.send;
      ids.set(idOf(recordedData), idOf(data));
      assert.deepEqual(withoutId(data), withoutId(recordedData));
      setTimeout(() => this._deliver(), 0);
    }

    close(code = 1005) {
      if (this.readyState >= 2) return;
      this.readyState = 2;
      setTimeout(() => this._closed(code), 0);
    }

    /** @param {number} code @param {string} [reason] */
    _closed(code, reason = '') {
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.onclose?.({ code, reason, wasClean: code !== 1006 });
    }
  }

  return { WebSocket: ReplaySocket, sockets, sent, done: () => at === frames.length };
}

export const GREETING = { recv: '{"version":"1.0.0.1","connection":"CONNECTED"}' };
