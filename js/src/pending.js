// The requests of one connection that wait for replies, by id.
//
// Most pages wait for one request at a time, so the latest request has a field of its own and its replies
// are found without a hash lookup; older ones (streams, requests sent while others wait) live in a Map.
// Between a page's requests the tab idles for the whole round trip and the next reply finds the Map's code
// and table cold: in Chromium here a Map set, get and delete per request cost about 5 µs of a 600 µs ping,
// the field about nothing (bench/js/ping.js).

/**
 * @template {{ id: string }} P
 */
export class PendingRequests {
  constructor() {
    /** The latest request while it waits. @type {P | null} */
    this._latest = null;
    /** @type {Map<string, P>} */
    this._older = new Map();
    /** The Map's size, kept here so that a page waiting for one request at a time never reads the Map. */
    this._olderCount = 0;
  }

  /** How many wait. */
  get size() {
    return this._olderCount + (this._latest === null ? 0 : 1);
  }

  /** @param {P} p */
  add(p) {
    const latest = this._latest;
    if (latest !== null) {
      this._older.set(latest.id, latest);
      this._olderCount = this._older.size;
    }
    this._latest = p;
  }

  /** @param {string} id @returns {P | undefined} */
  get(id) {
    const latest = this._latest;
    if (latest !== null && latest.id === id) return latest;
    return this._olderCount === 0 ? undefined : this._older.get(id);
  }

  /** @param {string} id */
  delete(id) {
    const latest = this._latest;
    if (latest !== null && latest.id === id) this._latest = null;
    else if (this._olderCount !== 0 && this._older.delete(id)) this._olderCount--;
  }

  /** Removes and returns every waiting request. @returns {P[]} */
  takeAll() {
    const all = [...this._older.values()];
    if (this._latest !== null) all.push(this._latest);
    this._older.clear();
    this._olderCount = 0;
    this._latest = null;
    return all;
  }
}
