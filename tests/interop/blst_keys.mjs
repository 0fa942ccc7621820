// Compressed public keys of the secret keys derived from 1..n by
// @chainsafe/blst's key generation, one hex key a line.
// Usage: node blst_keys.mjs <n>
import blst from "@chainsafe/blst";

const n = Number(process.argv[2] ?? 1);
const { SecretKey } = blst;
const lines = [];
for (let i = 1; i <= n; i++) {
  const ikm = new Uint8Array(32);
  new DataView(ikm.buffer).setUint32(0, i, true);
  lines.push(Buffer.from(SecretKey.fromKeygen(ikm).toPublicKey().toBytes(true)).toString("hex"));
}
process.stdout.write(lines.join("\n") + "\n");
