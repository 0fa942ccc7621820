// The Noise XX oracle of the C++ tests: replays Noise_XX_25519_ChaChaPoly_SHA256
// with @noble/curves (X25519), @noble/hashes (SHA-256, HKDF) and
// @noble/ciphers (ChaCha20-Poly1305) for fixed keys and payloads.
// Input on standard input, one JSON object:
//   {"si","ei","sr","er": private keys (hex, RFC 7748 order),
//    "pi","pr": the initiator's and the responder's payloads (hex),
//    "pe": optional bytes after the initiator's ephemeral key (hex),
//    "prologue": hex}
// Output, one JSON object: the three handshake message bodies, the
// handshake hash after each, and the two keys of the final split (hex).
import { x25519 } from '@noble/curves/ed25519.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { readStdin } from './stdin.mjs';

const input = JSON.parse(await readStdin());
const h2b = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const b2h = (b) => Buffer.from(b).toString('hex');
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

class Symmetric {
  constructor() {
    this.h = new TextEncoder().encode('Noise_XX_25519_ChaChaPoly_SHA256');
    this.ck = this.h;
    this.k = null;
    this.n = 0n;
  }
  mixHash(data) {
    this.h = sha256(cat(this.h, data));
  }
  mixKey(ikm) {
    const out = hkdf(sha256, ikm, this.ck, new Uint8Array(), 64);
    this.ck = out.slice(0, 32);
    this.k = out.slice(32);
    this.n = 0n;
  }
  nonce() {
    const iv = new Uint8Array(12);
    new DataView(iv.buffer).setBigUint64(4, this.n, true);
    return iv;
  }
  encryptAndHash(data) {
    let out = data;
    if (this.k) {
      out = chacha20poly1305(this.k, this.nonce(), this.h).encrypt(data);
      this.n += 1n;
    }
    this.mixHash(out);
    return out;
  }
  decryptAndHash(data) {
    let out = data;
    if (this.k) {
      out = chacha20poly1305(this.k, this.nonce(), this.h).decrypt(data);
      this.n += 1n;
    }
    this.mixHash(data);
    return out;
  }
  split() {
    const out = hkdf(sha256, new Uint8Array(), this.ck, new Uint8Array(), 64);
    return [out.slice(0, 32), out.slice(32)];
  }
}

const si = h2b(input.si), ei = h2b(input.ei), sr = h2b(input.sr), er = h2b(input.er);
const pub = (k) => x25519.getPublicKey(k);
const dh = (k, p) => x25519.getSharedSecret(k, p);
const prologue = h2b(input.prologue ?? '');

// Both sides run the pattern; each message is written by one and read by
// the other, and the two hashes must agree after every message.
const I = new Symmetric(), R = new Symmetric();
I.mixHash(prologue);
R.mixHash(prologue);
// -> e
I.mixHash(pub(ei));
const msg1 = cat(pub(ei), I.encryptAndHash(h2b(input.pe ?? '')));
R.mixHash(msg1.slice(0, 32));
R.decryptAndHash(msg1.slice(32));
const h1 = b2h(I.h);
if (h1 !== b2h(R.h)) throw new Error('hash mismatch after message 1');
// <- e, ee, s, es
R.mixHash(pub(er));
R.mixKey(dh(er, pub(ei)));
const s2 = R.encryptAndHash(pub(sr));
R.mixKey(dh(sr, pub(ei)));
const msg2 = cat(pub(er), s2, R.encryptAndHash(h2b(input.pr)));
I.mixHash(msg2.slice(0, 32));
I.mixKey(dh(ei, msg2.slice(0, 32)));
const rs = I.decryptAndHash(msg2.slice(32, 80));
I.mixKey(dh(ei, rs));
const pr = I.decryptAndHash(msg2.slice(80));
const h2 = b2h(I.h);
if (h2 !== b2h(R.h) || b2h(pr) !== input.pr) throw new Error('mismatch after message 2');
// -> s, se
const s3 = I.encryptAndHash(pub(si));
I.mixKey(dh(si, pub(er)));
const msg3 = cat(s3, I.encryptAndHash(h2b(input.pi)));
const is = R.decryptAndHash(msg3.slice(0, 48));
R.mixKey(dh(er, is));
const pi = R.decryptAndHash(msg3.slice(48));
const h3 = b2h(I.h);
if (h3 !== b2h(R.h) || b2h(pi) !== input.pi) throw new Error('mismatch after message 3');
const [k1, k2] = I.split();
const [r1, r2] = R.split();
if (b2h(k1) !== b2h(r1) || b2h(k2) !== b2h(r2)) throw new Error('split mismatch');
process.stdout.write(
  JSON.stringify({
    msg1: b2h(msg1), msg2: b2h(msg2), msg3: b2h(msg3),
    h1, h2, h3,
    cs1: b2h(k1), cs2: b2h(k2),
    si_pub: b2h(pub(si)), sr_pub: b2h(pub(sr)),
  }) + '\n',
);
