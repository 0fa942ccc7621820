// Oracle for the BLS12-381 differential tests: keys, messages and signatures
// made by @noble/curves, with tampered variants and random point encodings.
// Usage: node curves_bls.mjs <seed>; prints one JSON document.
import { bls12_381 as bls } from '@noble/curves/bls12-381.js';

const DST = 'BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_';
const L = bls.longSignatures;
const ORDER = bls.fields.Fr.ORDER;
const P = bls.fields.Fp.ORDER;

let state = BigInt(process.argv[2] ?? 1) | 1n;
function rnd64() {  // xorshift64*, deterministic per seed
  state ^= state >> 12n; state ^= (state << 25n) & 0xffffffffffffffffn; state ^= state >> 27n;
  return (state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn;
}
function randBytes(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i += 8) {
    let v = rnd64();
    for (let k = 0; k < 8 && i + k < n; k++) { out[i + k] = Number(v & 0xffn); v >>= 8n; }
  }
  return out;
}
const hex = (b) => Buffer.from(b).toString('hex');
const toBytes32 = (x) => Uint8Array.from(Buffer.from(x.toString(16).padStart(64, '0'), 'hex'));
function randomScalar() {
  let x = 0n;
  for (let i = 0; i < 4; i++) x = (x << 64n) | rnd64();
  return (x % (ORDER - 1n)) + 1n;
}
const pkOf = (sk) => L.getPublicKey(toBytes32(sk)).toBytes(true);
const signWith = (sk, msg) => L.sign(L.hash(msg, DST), toBytes32(sk)).toBytes(true);

const single = [];
for (let i = 0; i < 12; i++) {
  const sk = randomScalar();
  const msg = randBytes(i % 3 === 0 ? 32 : 1 + (Number(rnd64() % 100n)));
  const pk = pkOf(sk), sig = signWith(sk, msg);
  single.push({ pk: hex(pk), msg: hex(msg), sig: hex(sig), valid: true });
  const msg2 = Uint8Array.from(msg); msg2[0] ^= 1;
  single.push({ pk: hex(pk), msg: hex(msg2), sig: hex(sig), valid: false });
  single.push({ pk: hex(pkOf(randomScalar())), msg: hex(msg), sig: hex(sig), valid: false });
  const sig2 = Uint8Array.from(sig); sig2[95] ^= 4;  // usually off the curve or out of the group
  single.push({ pk: hex(pk), msg: hex(msg), sig: hex(sig2), valid: false });
  const sigNeg = Uint8Array.from(sig); sigNeg[0] ^= 0x20;  // the negated signature
  single.push({ pk: hex(pk), msg: hex(msg), sig: hex(sigNeg), valid: false });
}

const aggregate = [];
for (let i = 0; i < 6; i++) {
  const n = 1 + Number(rnd64() % 20n);
  const sks = Array.from({ length: n }, randomScalar);
  const msg = randBytes(32);
  const sum = sks.reduce((a, b) => (a + b) % ORDER, 0n);
  const sig = signWith(sum, msg);
  aggregate.push({ pks: sks.map((s) => hex(pkOf(s))), msg: hex(msg), sig: hex(sig), valid: true });
  aggregate.push({ pks: sks.slice(1).map((s) => hex(pkOf(s))), msg: hex(msg), sig: hex(sig), valid: false });
}

// Sync committee of 512 keys at several participation counts.
const committeeSks = Array.from({ length: 512 }, randomScalar);
const committeePks = committeeSks.map((s) => hex(pkOf(s)));
const aggSk = committeeSks.reduce((a, b) => (a + b) % ORDER, 0n);
const committee = { pks: committeePks, aggregate: hex(pkOf(aggSk)), cases: [] };
for (const count of [0, 1, 256, 257, 511, 512]) {
  const idx = Array.from({ length: 512 }, (_, i) => i);
  for (let i = 511; i > 0; i--) { const j = Number(rnd64() % BigInt(i + 1)); [idx[i], idx[j]] = [idx[j], idx[i]]; }
  const chosen = idx.slice(0, count);
  const bits = new Uint8Array(64);
  for (const i of chosen) bits[i >> 3] |= 1 << (i & 7);
  const msg = randBytes(32);
  const sum = chosen.reduce((a, i) => (a + committeeSks[i]) % ORDER, 0n);
  const sig = count === 0 ? signWith(committeeSks[0], msg) : signWith(sum, msg);
  committee.cases.push({ count, bits: hex(bits), msg: hex(msg), sig: hex(sig), valid: count > 0 });
  if (count > 0) {
    const other = randBytes(32);
    committee.cases.push({ count, bits: hex(bits), msg: hex(other), sig: hex(sig), valid: false });
  }
}

// Random encodings: valid points, points off the subgroup, off the curve, x >= p.
function judge(Point, h, allowInfinity) {
  try {
    const pt = Point.fromHex(h);
    pt.assertValidity();
    return allowInfinity || !pt.is0();
  } catch { return false; }
}
const decode = { g1: [], g2: [] };
for (let i = 0; i < 40; i++) {
  let b;
  const kind = i % 4;
  if (kind === 0) b = bls.G1.Point.BASE.multiply(randomScalar()).toBytes(true);
  else { b = randBytes(48); b[0] = (b[0] & 0x1f) | 0x80 | (rnd64() & 1n ? 0x20 : 0); }
  if (kind === 3) { b[0] |= 0x1f; b[1] |= 0xf0; }  // x above p
  decode.g1.push({ enc: hex(b), valid: judge(bls.G1.Point, hex(b), false) });
  let c;
  if (kind === 0) c = bls.G2.Point.BASE.multiply(randomScalar()).toBytes(true);
  else { c = randBytes(96); c[0] = (c[0] & 0x1f) | 0x80 | (rnd64() & 1n ? 0x20 : 0); }
  if (kind === 3) { c[48] |= 0x1f; c[49] |= 0xf0; }  // x.c0 above p
  decode.g2.push({ enc: hex(c), valid: judge(bls.G2.Point, hex(c), true) });
}
void P;
process.stdout.write(JSON.stringify({ single, aggregate, committee, decode }));
