// Oracle for the sync-committee signature check: a random committee of 512
// keys made and signed by @chainsafe/blst, with the library's own
// fastAggregateVerify verdict over the participants of each case.
// Usage: node sync_committee_oracle.mjs <seed>; prints one JSON document.
import * as blst from '@chainsafe/blst';
import { createHash } from 'node:crypto';

const seed = process.argv[2] ?? '1';
let counter = 0;
const rand = (n) => {
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i += 32) createHash('sha256').update(`${seed}/${counter++}`).digest().copy(out, i);
  return out;
};
const hex = (b) => Buffer.from(b).toString('hex');

const sks = Array.from({ length: 512 }, () => blst.SecretKey.fromKeygen(rand(32)));
const pks = sks.map((sk) => sk.toPublicKey());
const aggregate = blst.aggregatePublicKeys(pks);

function shuffled() {
  const idx = Array.from({ length: 512 }, (_, i) => i);
  const r = rand(512 * 4);
  for (let i = 511; i > 0; i--) {
    const j = r.readUInt32LE(i * 4) % (i + 1);
    [idx[i], idx[j]] = [idx[j], idx[i]];
  }
  return idx;
}

const cases = [];
for (const count of [0, 1, 255, 256, 257, 511, 512]) {
  const chosen = shuffled().slice(0, count);
  const bits = Buffer.alloc(64);
  for (const i of chosen) bits[i >> 3] |= 1 << (i & 7);
  const msg = rand(32);
  const signers = count === 0 ? [0] : chosen;
  const sig = blst.aggregateSignatures(signers.map((i) => sks[i].sign(msg)));
  const parts = chosen.map((i) => pks[i]);
  const verdict = count > 0 && blst.fastAggregateVerify(msg, parts, sig);
  cases.push({ count, bits: hex(bits), msg: hex(msg), sig: hex(sig.toBytes()), valid: verdict });
  if (count > 0) {
    const other = rand(32);
    cases.push({ count, bits: hex(bits), msg: hex(other), sig: hex(sig.toBytes()),
                 valid: blst.fastAggregateVerify(other, parts, sig) });
  }
}
process.stdout.write(JSON.stringify({
  pks: pks.map((p) => hex(p.toBytes())), aggregate: hex(aggregate.toBytes()), cases,
}));
