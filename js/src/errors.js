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

/**
 * The browser kept the page from reaching the agent on this device (Local Network Access): the page's site
 * is public, and the user has not allowed it to reach the local network ("prompt": dismissed, or a headless
 * or kiosk browser that cannot ask) or refused it ("denied"). The client does not retry; it connects again
 * when the permission changes (`error.client` is the waiting client).
 */
export class LocalNetworkAccessError extends ConnectionError {
  /**
   * @param {string} url @param {'prompt' | 'denied'} permission
   * @param {{ code?: number, client?: unknown }} [details]
   */
  constructor(url, permission, details = {}) {
    const asked = permission === 'denied'
      ? 'This site was refused access to the local network.'
      : 'The browser asks before a web site may reach this device, and that question was not answered (a kiosk or headless browser cannot ask it).';
    super(`The browser blocked this page's connection to the agent at ${url}. ${asked} Allow "Local network access" `
      + 'for this site in the browser\'s site settings (the icon left of the address) and the page connects; on a '
      + 'managed machine the administrator allows the site with the browser policy LocalNetworkAccessAllowedForUrls '
      + '(velm --allow-site=SITE --system).', { code: details.code, url });
    this.name = 'LocalNetworkAccessError';
    /** @type {'prompt' | 'denied'} the browser's permission when the connection failed */
    this.permission = permission;
    /** @type {unknown} the client, which connects again when the permission changes */
    this.client = details.client;
  }
}
