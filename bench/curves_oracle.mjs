// Reference timings for bench/curves_bench: BLS verify in @chainsafe/blst and
// the pairings of @noble/curves, on this machine. Run from the repository:
//   node bench/curves_oracle.mjs
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/interop/package.json'));
const blst = require('@chainsafe/blst');
const { bls12_381 } = await import(require.resolve('@noble/curves/bls12-381.js'));
const { bn254 } = await import(require.resolve('@noble/curves/bn254.js'));

function time(name, fn, minMs = 1500) {
  for (let i = 0; i < 3; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs) {
    fn();
    n++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  }
  console.log(`${name.padEnd(36)} ${(elapsed * 1000 / n).toFixed(1).padStart(10)} us  (${n} runs)`);
}

const sk = blst.SecretKey.fromKeygen(new Uint8Array(32).fill(3));
const pk = sk.toPublicKey();
const msg = new Uint8Array(32).fill(7);
const sig = sk.sign(msg);
time('blst verify (hash + 2 pairings)', () => blst.verify(msg, pk, sig));
const pkBytes = pk.toBytes(true), sigBytes = sig.toBytes(true);
time('blst verify from bytes', () =>
  blst.verify(msg, blst.PublicKey.fromBytes(pkBytes, true), blst.Signature.fromBytes(sigBytes, true)));

const keys = [];
for (let i = 0; i < 512; i++) keys.push(blst.SecretKey.fromKeygen(new Uint8Array(32).fill(i % 250 + 1), new Uint8Array([i >> 8, i & 255])));
const pks = keys.map((k) => k.toPublicKey());
const agg = blst.aggregateSignatures(keys.map((k) => k.sign(msg)));
time('blst fastAggregateVerify 512', () => blst.fastAggregateVerify(msg, pks, agg));

const G1 = bls12_381.G1.Point, G2 = bls12_381.G2.Point;
const p1 = G1.BASE.multiply(12345n), q1 = G2.BASE.multiply(67890n);
time('noble bls12-381 pairing/1', () => bls12_381.pairing(p1, q1), 2000);
time('noble bls12-381 pairingBatch/2', () =>
  bls12_381.pairingBatch([{ g1: p1, g2: q1 }, { g1: p1.negate(), g2: q1 }]), 2000);
const B1 = bn254.G1.Point, B2 = bn254.G2.Point;
const b1 = B1.BASE.multiply(12345n), b2 = B2.BASE.multiply(67890n);
time('noble bn254 pairing/1', () => bn254.pairing(b1, b2), 2000);
time('noble bn254 pairingBatch/2', () => bn254.pairingBatch([{ g1: b1, g2: b2 }, { g1: b1.negate(), g2: b2 }]), 2000);
