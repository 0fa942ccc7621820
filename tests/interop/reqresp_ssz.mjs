// SSZ oracle of the status-sync records (@lodestar/types on @chainsafe/ssz):
//   node reqresp_ssz.mjs   -> JSON {status, metadata, ping, goodbye}: for each
//                            a list of {fields, hex} from a fixed seed
// Field values are decimal texts (integers) or lower-case hex (bytes).
import { ssz } from '@lodestar/types';

let seed = 0x5eed1234;
function rand32() {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return seed;
}
function bytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = rand32() & 0xff;
  return b;
}
function u64() {
  const pick = rand32() % 4;
  if (pick === 0) return 0n;
  if (pick === 1) return 0xffffffffffffffffn;
  return (BigInt(rand32()) << 32n) | BigInt(rand32());
}
const hex = (b) => Buffer.from(b).toString('hex');

// Number-typed fields of these containers hold at most 2^53 - 1; lodestar
// decodes larger values as Infinity, so the oracle stays below that.
function safe() {
  return Number(u64() & 0x1fffffffffffffn);
}

const out = { status: [], metadata: [], ping: [], goodbye: [] };
for (let i = 0; i < 8; i++) {
  const status = {
    forkDigest: bytes(4),
    finalizedRoot: bytes(32),
    finalizedEpoch: safe(),
    headRoot: bytes(32),
    headSlot: safe(),
    earliestAvailableSlot: safe(),
  };
  out.status.push({
    fields: {
      forkDigest: hex(status.forkDigest),
      finalizedRoot: hex(status.finalizedRoot),
      finalizedEpoch: String(status.finalizedEpoch),
      headRoot: hex(status.headRoot),
      headSlot: String(status.headSlot),
      earliestAvailableSlot: String(status.earliestAvailableSlot),
    },
    hex: hex(ssz.fulu.Status.serialize(status)),
  });
  const md = ssz.fulu.Metadata.defaultValue();
  md.seqNumber = u64();
  for (let j = 0; j < 64; j++) md.attnets.set(j, (rand32() & 1) === 1);
  for (let j = 0; j < 4; j++) md.syncnets.set(j, (rand32() & 1) === 1);
  md.custodyGroupCount = safe();
  const mdBytes = ssz.fulu.Metadata.serialize(md);
  out.metadata.push({
    fields: {
      seq_number: md.seqNumber.toString(),
      attnets: hex(mdBytes.slice(8, 16)),
      syncnets: hex(mdBytes.slice(16, 17)),
      custody_group_count: String(md.custodyGroupCount),
    },
    hex: hex(mdBytes),
  });
  const ping = u64();
  out.ping.push({ fields: { value: ping.toString() }, hex: hex(ssz.phase0.Ping.serialize(ping)) });
  const bye = u64();
  out.goodbye.push({ fields: { value: bye.toString() }, hex: hex(ssz.phase0.Goodbye.serialize(bye)) });
}
process.stdout.write(JSON.stringify(out));
