// The sync-committee signature of a generated chain
// (state_transition/chain_gen.mjs), whose blocks carry no real one: its
// committee of 512 slots holds interop validator (offset + 13 k) mod n at
// slot k, and every participant signs the same signing root, so the
// aggregate is one signature by the sum of their secret keys
// (@chainsafe/blst).
// Usage: node sync_committee_sign.mjs <offset> <n> <signing root hex> <bits hex>
// Prints the 96-byte signature in hex.
import crypto from 'node:crypto';
import { SecretKey } from '@chainsafe/blst';

const R = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001n;
const [offset, n, rootHex, bitsHex] = process.argv.slice(2);
// The interop key of validator i: sha256 of i (little-endian, 32 bytes)
// read little-endian, modulo the group order.
function interopScalar(i) {
  const b = Buffer.alloc(32);
  b.writeUInt32LE(i, 0);
  const h = crypto.createHash('sha256').update(b).digest();
  let x = 0n;
  for (let k = 31; k >= 0; k--) x = (x << 8n) | BigInt(h[k]);
  return x % R;
}
const bits = Buffer.from(bitsHex, 'hex');
let sum = 0n;
for (let k = 0; k < 512; k++)
  if (bits[k >> 3] & (1 << (k & 7))) sum = (sum + interopScalar((Number(offset) + 13 * k) % Number(n))) % R;
const sk = SecretKey.fromBytes(Uint8Array.from(Buffer.from(sum.toString(16).padStart(64, '0'), 'hex')));
process.stdout.write(Buffer.from(sk.sign(Buffer.from(rootHex, 'hex')).toBytes()).toString('hex') + '\n');
