// Errors raised by the client. AgentError carries the agent's own text unchanged in `message`; the other two
// describe the connection.

/** An error envelope (or a cancellation) that the agent sent for one request. */
export class AgentError extends Error {
  /**
   * @param {string} message the agent's text, unchanged
   * @param {{ id?: string, type?: string, data?: unknown }} [details]
   */
  constructor(message, details = {}) {
    super(message);
    this.name = 'AgentError';
    /** @type {string | undefined} */
    this.id = details.id;
    /** @type {string | undefined} */
    this.type = details.type;
    /** @type {unknown} */
    this.data = details.data;
  }
}

/** The connection to the agent could not be made, was lost, or was closed by the page. */
export class ConnectionError extends Error {
  /**
   * @param {string} message
   * @param {{ code?: number, url?: string }} [details]
   */
  constructor(message, details = {}) {
    super(message);
    this.name = 'ConnectionError';
    /** @type {number | undefined} WebSocket close code, when the socket closed */
    this.code = details.code;
    /** @type {string | undefined} */
    this.url = details.url;
  }
}

/** The agent refused this web site (close code 403): the user blocked it or nobody could approve it. */
export class SiteRefusedError extends ConnectionError {
  /** @param {string} url */
  constructor(url) {
    super(`The agent at ${url} refused this site (close code 403). Approve the site in the agent and reload.`, {
      code: 403,
      url,
    });
    this.name = 'SiteRefusedError';
  }
}
