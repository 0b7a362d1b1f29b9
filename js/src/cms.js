// Encrypts a document password for the connection's session certificate: a CMS EnvelopedData message
// (RSA-OAEP with SHA-256 for the key, AES-256-CBC for the content), Base64-encoded, which the agent decrypts
// with the certificate's private key. The CMS library is loaded on first use only, so pages that never send
// a password never load it.

/** @param {string} pem @returns {Uint8Array} the DER bytes of the first CERTIFICATE block */
export function pemToDer(pem) {
  const match = /-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/.exec(pem);
  if (!match) throw new Error('The session certificate is not a PEM CERTIFICATE block');
  const text = atob(match[1].replace(/[^A-Za-z0-9+/=]/g, ''));
  const der = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) der[i] = text.charCodeAt(i);
  return der;
}

/** @param {Uint8Array} bytes */
function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

/** The longest password accepted, in UTF-8 bytes. */
export const MAX_PASSWORD_BYTES = 4096;

/**
 * @param {string} certificatePem the "certificate" member of the session_certificate reply
 * @param {string} password
 * @returns {Promise<string>} Base64 of the DER-encoded CMS ContentInfo
 */
export async function encryptPassword(certificatePem, password) {
  if (typeof password !== 'string') throw new TypeError('The password must be a string');
  const plain = new TextEncoder().encode(password);
  if (plain.length > MAX_PASSWORD_BYTES) throw new RangeError(`A password holds at most ${MAX_PASSWORD_BYTES} bytes`);
  const pkijs = await import('pkijs');
  const certificate = pkijs.Certificate.fromBER(/** @type {Uint8Array<ArrayBuffer>} */ (pemToDer(certificatePem)));
  const enveloped = new pkijs.EnvelopedData();
  enveloped.addRecipientByCertificate(certificate, { oaepHashAlgorithm: 'SHA-256' }, 1);
  /** @type {AesKeyGenParams} */
  const contentAlgorithm = { name: 'AES-CBC', length: 256 };
  await enveloped.encrypt(contentAlgorithm, plain.buffer.slice(plain.byteOffset, plain.byteOffset + plain.byteLength));
  const content = new pkijs.ContentInfo({ contentType: pkijs.ContentInfo.ENVELOPED_DATA, content: enveloped.toSchema() });
  return toBase64(new Uint8Array(content.toSchema().toBER(false)));
}
