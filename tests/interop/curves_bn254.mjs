// Oracle for BN254 differential tests: random pairing-check inputs in the
// EIP-197 encoding with the verdict of @noble/curves, and additions and
// multiplications with their results. Usage: node curves_bn254.mjs <seed>.
import { bn254 } from '@noble/curves/bn254.js';

const G1 = bn254.G1.Point, G2 = bn254.G2.Point;
const R = bn254.fields.Fr.ORDER;
let state = BigInt(process.argv[2] ?? 1) | 1n;
function rnd() {
  let x = 0n;
  for (let i = 0; i < 4; i++) {
    state ^= state >> 12n; state ^= (state << 25n) & 0xffffffffffffffffn; state ^= state >> 27n;
    x = (x << 64n) | ((state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn);
  }
  return x;
}
const w = (x) => x.toString(16).padStart(64, '0');
const g1 = (p) => (p.is0() ? '0'.repeat(128) : w(p.toAffine().x) + w(p.toAffine().y));
const g2 = (p) => {
  if (p.is0()) return '0'.repeat(256);
  const { x, y } = p.toAffine();
  return w(x.c1) + w(x.c0) + w(y.c1) + w(y.c0);
};
const pairing = [];
for (let i = 0; i < 8; i++) {
  // e(aP, bQ) * e(-abP, Q) == 1 for a valid case; perturb the scalar for an invalid one
  const a = rnd() % R, b = rnd() % R;
  const valid = i % 2 === 0;
  const c = valid ? (a * b) % R : (a * b + 1n) % R;
  const input = g1(G1.BASE.multiply(a)) + g2(G2.BASE.multiply(b)) + g1(G1.BASE.multiply(c).negate()) + g2(G2.BASE);
  const gt = bn254.pairingBatch([
    { g1: G1.BASE.multiply(a), g2: G2.BASE.multiply(b) },
    { g1: G1.BASE.multiply(c).negate(), g2: G2.BASE },
  ]);
  pairing.push({ input, valid: bn254.fields.Fp12.eql(gt, bn254.fields.Fp12.ONE) });
}
const arith = [];
for (let i = 0; i < 8; i++) {
  const p = G1.BASE.multiply(rnd() % R), q = G1.BASE.multiply(rnd() % R), k = rnd();
  arith.push({ add: g1(p) + g1(q), sum: g1(p.add(q)), mul: g1(p) + w(k), product: g1(k % R === 0n ? G1.ZERO : p.multiply(k % R)) });
}
process.stdout.write(JSON.stringify({ pairing, arith }));
