// A request that answers several times: results are queued until the page reads them with `for await`, and
// `done` settles when the agent sends the end marker (or an error, or the connection goes).

/** Results that nobody has read yet, per stream. Past this the stream fails rather than grow without end. */
export const DEFAULT_STREAM_BUFFER = 10000;

/**
 * @template T
 */
export class AgentStream {
  /**
   * @param {{ id: string, type: string, send: ((data: object) => void) | null, cancel: () => void,
   *           bufferLimit?: number }} init
   * `send` is null for requests that take no follow-ups (print jobs): closing one only stops listening.
   */
  constructor(init) {
    /** The request id that all replies of this stream carry. */
    this.id = init.id;
    /** The message type that opened it; follow-ups are sent with it. */
    this.type = init.type;
    this._send = init.send;
    this._cancel = init.cancel;
    this._limit = init.bufferLimit ?? DEFAULT_STREAM_BUFFER;
    /** @type {T[]} */
    this._queue = [];
    /** @type {((r: IteratorResult<T>) => void)[]} */
    this._waiters = [];
    /** @type {((e: Error) => void)[]} */
    this._failers = [];
    /** @type {Error | null} */
    this._error = null;
    this._ended = false;
    /** @type {(value: void) => void} */
    let resolveDone = () => {};
    /** @type {(e: Error) => void} */
    let rejectDone = () => {};
    /** Settles with the end marker; rejects with the agent's error or the loss of the connection. */
    this.done = new Promise((resolve, reject) => {
      resolveDone = resolve;
      rejectDone = reject;
    });
    // A page that only iterates must not see an unhandled rejection of `done`.
    this.done.catch(() => {});
    this._resolveDone = resolveDone;
    this._rejectDone = rejectDone;
  }

  /** True once the end marker, an error or a connection loss ended the stream. */
  get ended() {
    return this._ended;
  }

  /**
   * Sends a follow-up message with this stream's id (for example {data: "text"} to a TCP session).
   * @param {object} data
   */
  send(data) {
    if (this._ended) throw new Error(`The request ${this.id} (${this.type}) has already ended`);
    if (!this._send) throw new Error(`The request ${this.id} (${this.type}) takes no follow-up messages`);
    this._send(data);
  }

  /** Asks the agent to end the request ({"close": true}); `done` settles when its end marker arrives. */
  close() {
    if (this._ended) return this.done;
    if (!this._send) {
      // Nothing to ask the agent: stop listening; later replies for this id are dropped.
      this._cancel();
      this._end();
      return this.done;
    }
    this._send({ close: true });
    return this.done;
  }

  /** @param {T} item @internal */
  _push(item) {
    if (this._ended) return;
    const waiter = this._waiters.shift();
    this._failers.shift();
    if (waiter) {
      waiter({ value: item, done: false });
      return;
    }
    if (this._queue.length >= this._limit) {
      // Ask the agent to stop too (sessions and watchers take {"close": true}); then stop listening.
      if (this._send) { try { this._send({ close: true }); } catch { /* the connection is gone */ } }
      this._fail(new Error(`The stream ${this.id} (${this.type}) holds ${this._limit} unread results: read them ` +
                           'faster or raise bufferLimit'));
      this._cancel();
      return;
    }
    this._queue.push(item);
  }

  /** @internal */
  _end() {
    if (this._ended) return;
    this._ended = true;
    for (const w of this._waiters) w({ value: undefined, done: true });
    this._waiters = [];
    this._failers = [];
    this._resolveDone();
  }

  /** @param {Error} error @internal */
  _fail(error) {
    if (this._ended) return;
    this._ended = true;
    this._error = error;
    for (const f of this._failers) f(error);
    this._waiters = [];
    this._failers = [];
    this._rejectDone(error);
  }

  /** @returns {AsyncIterator<T>} */
  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this._queue.length > 0) {
          return Promise.resolve({ value: /** @type {T} */ (this._queue.shift()), done: false });
        }
        if (this._error) return Promise.reject(this._error);
        if (this._ended) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve, reject) => {
          this._waiters.push(resolve);
          this._failers.push(reject);
        });
      },
      return: async () => {
        // Leaving a for-await loop early ends the request on the agent's side too.
        if (!this._ended) {
          // Not awaited: the end marker settles `done`; the loop need not wait for it.
          try { this.close().catch(() => {}); } catch { /* the connection is gone: nothing to close */ }
        }
        return { value: undefined, done: true };
      },
    };
  }
}
