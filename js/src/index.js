// Client library of the Velmora agent: one secure WebSocket to wss://localhost:25443 carries every request.
export { connect, VelmoraClient, DEFAULT_PORT, MAX_PENDING } from './client.js';
export { AgentStream } from './stream.js';
export { AgentError, ConnectionError, SiteRefusedError, LocalNetworkAccessError } from './errors.js';
export { PrintJob, Printers, FileType, CONTENT_URL, zipStored, crc32, groupPayload } from './job.js';
export { encryptPassword } from './cms.js';
