// Oracle for the differential precompile test: random inputs to the
// precompiled contracts with the answers of @noble/curves and @noble/hashes.
// Usage: node precompiles_diff.mjs <seed>; prints one JSON array of
// { p: ordinal, input: hex, ok: bool, out: hex } (ok false = the call fails).
import { bn254 } from '@noble/curves/bn254.js';
import { bls12_381 as bls } from '@noble/curves/bls12-381.js';
import { p256 } from '@noble/curves/nist.js';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ripemd160 } from '@noble/hashes/legacy.js';
import { blake2b } from '@noble/hashes/blake2.js';
import { keccak_256 } from '@noble/hashes/sha3.js';

let state = BigInt(process.argv[2] ?? 1) | 1n;
function rnd64() {  // xorshift64*, deterministic per seed
  state ^= state >> 12n; state ^= (state << 25n) & 0xffffffffffffffffn; state ^= state >> 27n;
  return (state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn;
}
const rndInt = (n) => Number(rnd64() % BigInt(n));
function randBytes(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = Number(rnd64() & 0xffn);
  return out;
}
function rndBig(bytes) {
  let x = 0n;
  for (const b of randBytes(bytes)) x = (x << 8n) | BigInt(b);
  return x;
}
const hex = (b) => Buffer.from(b).toString('hex');
const be = (x, n) => x.toString(16).padStart(2 * n, '0');
const cases = [];
const add = (p, input, ok, out) => cases.push({ p, input, ok, out });

// ---- hashes and identity
for (let i = 0; i < 6; i++) {
  const data = randBytes(rndInt(300));
  add(1, hex(data), true, hex(sha256(data)));
  add(2, hex(data), true, '00'.repeat(12) + hex(ripemd160(data)));
  add(3, hex(data), true, hex(data));
}

// ---- ECRECOVER: signatures of random keys, some with a broken v
for (let i = 0; i < 6; i++) {
  const key = secp256k1.utils.randomSecretKey(randBytes(48));
  const msg = randBytes(32);
  const sig = secp256k1.Signature.fromBytes(secp256k1.sign(msg, key, { prehash: false, format: 'recovered' }), 'recovered');
  const pub = secp256k1.getPublicKey(key, false);
  const address = keccak_256(pub.subarray(1)).subarray(12);
  const broken = i % 3 === 2;
  const v = broken ? 29 : 27 + sig.recovery;
  const input = hex(msg) + be(BigInt(v), 32) + be(sig.r, 32) + be(sig.s, 32);
  add(0, input, true, broken ? '' : '00'.repeat(12) + hex(address));
}

// ---- MODEXP against BigInt arithmetic
function powmod(b, e, m) {
  if (m === 0n) return 0n;
  let r = 1n % m; b %= m;
  while (e > 0n) { if (e & 1n) r = (r * b) % m; b = (b * b) % m; e >>= 1n; }
  return r;
}
for (let i = 0; i < 12; i++) {
  const bl = rndInt(70), el = rndInt(40), ml = 1 + rndInt(70);
  const base = rndBig(bl), exp = rndBig(el);
  let mod = rndBig(ml);
  if (i % 3 === 0) mod &= ~((1n << BigInt(rndInt(60))) - 1n);  // even moduli with many low zero bits
  const input = be(BigInt(bl), 32) + be(BigInt(el), 32) + be(BigInt(ml), 32) +
    (bl ? be(base, bl) : '') + (el ? be(exp, el) : '') + be(mod, ml);
  add(4, input, true, be(powmod(base, exp, mod), ml));
}

// ---- BN254
const BN_R = bn254.fields.Fr.ORDER, BN_P = bn254.fields.Fp.ORDER;
const BG1 = bn254.G1.Point, BG2 = bn254.G2.Point;
const bnG1 = (p) => (p.is0() ? '00'.repeat(64) : be(p.toAffine().x, 32) + be(p.toAffine().y, 32));
const bnG2 = (p) => {
  if (p.is0()) return '00'.repeat(128);
  const { x, y } = p.toAffine();
  return be(x.c1, 32) + be(x.c0, 32) + be(y.c1, 32) + be(y.c0, 32);
};
function bnG1Decode(h) {  // null when the encoding is refused
  const x = BigInt('0x' + h.slice(0, 64)), y = BigInt('0x' + h.slice(64, 128));
  if (x >= BN_P || y >= BN_P) return null;
  if (x === 0n && y === 0n) return BG1.ZERO;
  try { const p = BG1.fromAffine({ x, y }); p.assertValidity(); return p; } catch { return null; }
}
for (let i = 0; i < 6; i++) {
  const a = BG1.BASE.multiply(1n + rnd64()), b = BG1.BASE.multiply(1n + rnd64());
  let pa = bnG1(a);
  if (i === 5) pa = be(rndBig(32) % BN_P, 32) + be(rndBig(32) % BN_P, 32);  // almost surely off the curve
  const da = bnG1Decode(pa);
  add(5, pa + bnG1(b), da !== null, da === null ? '' : bnG1(da.add(b)));
  const k = rndBig(32);
  const km = k % BN_R;
  add(6, pa + be(k, 32), da !== null, da === null ? '' : bnG1(km === 0n ? BG1.ZERO : da.multiply(km)));
}
for (let i = 0; i < 4; i++) {
  const a = 1n + (rnd64() % (BN_R - 1n)), b = 1n + (rnd64() % (BN_R - 1n));
  const c = i % 2 === 0 ? (a * b) % BN_R : (a * b + 1n) % BN_R;
  const input = bnG1(BG1.BASE.multiply(a)) + bnG2(BG2.BASE.multiply(b)) + bnG1(BG1.BASE.multiply(c).negate()) + bnG2(BG2.BASE);
  add(7, input, true, '00'.repeat(31) + (i % 2 === 0 ? '01' : '00'));
}

// ---- BLAKE2F: one final block of BLAKE2b-512 without key is the digest
const IV = [0x6a09e667f3bcc908n, 0xbb67ae8584caa73bn, 0x3c6ef372fe94f82bn, 0xa54ff53a5f1d36f1n,
  0x510e527fade682d1n, 0x9b05688c2b3e6c1fn, 0x1f83d9abfb41bd6bn, 0x5be0cd19137e2179n];
const le64 = (x) => { let s = ''; for (let i = 0; i < 8; i++) { s += be((x >> BigInt(8 * i)) & 0xffn, 1); } return s; };
for (let i = 0; i < 4; i++) {
  const msg = randBytes(rndInt(129));
  const h = IV.slice(); h[0] ^= 0x01010040n;
  const block = new Uint8Array(128); block.set(msg);
  const input = be(12n, 4) + h.map(le64).join('') + hex(block) + le64(BigInt(msg.length)) + le64(0n) + '01';
  add(8, input, true, hex(blake2b(msg, { dkLen: 64 })));
}

// ---- BLS12-381
const FP = bls.fields.Fp.ORDER, FR = bls.fields.Fr.ORDER;
const LG1 = bls.G1.Point, LG2 = bls.G2.Point;
const fe = (x) => '00'.repeat(16) + be(x, 48);
const blsG1 = (p) => (p.is0() ? '00'.repeat(128) : fe(p.toAffine().x) + fe(p.toAffine().y));
const blsG2 = (p) => {
  if (p.is0()) return '00'.repeat(256);
  const { x, y } = p.toAffine();
  return fe(x.c0) + fe(x.c1) + fe(y.c0) + fe(y.c1);
};
const rG1 = () => LG1.BASE.multiply(1n + (rnd64() % (FR - 1n)));
const rG2 = () => LG2.BASE.multiply(1n + (rnd64() % (FR - 1n)));
for (let i = 0; i < 4; i++) {
  const a = rG1(), b = rG1();
  add(10, blsG1(a) + blsG1(b), true, blsG1(a.add(b)));
  const c = rG2(), d = rG2();
  add(12, blsG2(c) + blsG2(d), true, blsG2(c.add(d)));
  // a coordinate at the field prime is refused
  add(10, fe(FP) + blsG1(a).slice(128) + blsG1(b), false, '');
}
for (let i = 0; i < 4; i++) {
  const k = 1 + rndInt(i < 2 ? 2 : 5);
  let in1 = '', in2 = '', s1 = LG1.ZERO, s2 = LG2.ZERO;
  for (let j = 0; j < k; j++) {
    const p = rG1(), q = rG2(), sc = rndBig(32);
    in1 += blsG1(p) + be(sc, 32); in2 += blsG2(q) + be(sc, 32);
    const m = sc % FR;
    if (m !== 0n) { s1 = s1.add(p.multiply(m)); s2 = s2.add(q.multiply(m)); }
  }
  add(11, in1, true, blsG1(s1));
  add(13, in2, true, blsG2(s2));
}
for (let i = 0; i < 4; i++) {
  const a = 1n + (rnd64() % (FR - 1n)), b = 1n + (rnd64() % (FR - 1n));
  const c = i % 2 === 0 ? (a * b) % FR : (a * b + 1n) % FR;
  const input = blsG1(LG1.BASE.multiply(a)) + blsG2(LG2.BASE.multiply(b)) + blsG1(LG1.BASE.multiply(c).negate()) + blsG2(LG2.BASE);
  add(14, input, true, '00'.repeat(31) + (i % 2 === 0 ? '01' : '00'));
}
for (let i = 0; i < 4; i++) {
  const u = rndBig(48) % FP, v = rndBig(48) % FP, w = rndBig(48) % FP;
  add(15, fe(u), true, blsG1(bls.G1.mapToCurve(u)));
  add(16, fe(v) + fe(w), true, blsG2(bls.G2.mapToCurve([v, w])));
}

// ---- P-256: valid signatures, and tampered ones judged by the oracle
for (let i = 0; i < 8; i++) {
  const key = p256.utils.randomSecretKey(randBytes(48));
  const msg = randBytes(32);
  const sig = p256.sign(msg, key, { prehash: false, lowS: false });
  const pub = p256.getPublicKey(key, false).subarray(1);
  const tampered = Uint8Array.from(msg);
  if (i % 2 === 1) tampered[rndInt(32)] ^= 1 << rndInt(8);
  const ok = p256.verify(sig, tampered, p256.getPublicKey(key, false), { prehash: false, lowS: false });
  add(17, hex(tampered) + hex(sig) + hex(pub), true, ok ? '00'.repeat(31) + '01' : '');
}

process.stdout.write(JSON.stringify(cases));
