// Consensus gossip message ids, computed independently of the code under
// test: lines "x<prefix hex> x<topic hex> x<snappy block hex>" on standard
// input, one line per input on standard output: the 20-byte id in hex, or
// "reject" when the data is not a snappy block of at most 10,485,760 bytes.
// Phase0 topics (those starting with the prefix) hash the domain and the
// data; every other topic also hashes its length (uint64 little-endian)
// and bytes.
import { createInterface } from 'node:readline';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, concatBytes, hexToBytes } from '@noble/hashes/utils.js';
import SnappyJS from 'snappyjs';

const MAX = 10485760;
const DOMAIN_VALID_SNAPPY = Uint8Array.of(1, 0, 0, 0);
const field = (s) => hexToBytes(s.slice(1));
const text = new TextDecoder();

function msgId(prefix, topic, data) {
  let decoded;
  try {
    decoded = SnappyJS.uncompress(data, MAX);
  } catch {
    return 'reject';
  }
  const parts = [DOMAIN_VALID_SNAPPY];
  if (!text.decode(topic).startsWith(text.decode(prefix))) {
    const len = new Uint8Array(8);
    new DataView(len.buffer).setBigUint64(0, BigInt(topic.length), true);
    parts.push(len, topic);
  }
  parts.push(decoded);
  return bytesToHex(sha256(concatBytes(...parts)).slice(0, 20));
}

const out = [];
for await (const line of createInterface({ input: process.stdin })) {
  if (line.length === 0) continue;
  const [p, t, d] = line.split(' ');
  out.push(msgId(field(p), field(t), field(d)));
}
process.stdout.write(out.join('\n') + '\n');
