// Unsigned LEB128 oracle for the C++ codec, built on the independent
// `varint` package (values up to 2^53 - 1, its safe range).
//   node leb128_oracle.mjs gen <seed> <count>  -> "<decimal> <hex>" lines
//   node leb128_oracle.mjs dec                 <- "<hex>" lines, -> "<decimal> <bytes>" or "ERR"
// Values beyond 2^53 decode to the nearest double, which the caller
// compares as such.
import varint from 'varint';
import { readStdin } from './stdin.mjs';

function rng(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

const [cmd, ...args] = process.argv.slice(2);
const out = [];
if (cmd === 'gen') {
  const next = rng(Number(args[0]));
  const count = Number(args[1]);
  const edges = [0, 1, 127, 128, 255, 256, 16383, 16384, 2 ** 21 - 1, 2 ** 21, 2 ** 32 - 1, 2 ** 32,
    2 ** 49 - 1, 2 ** 49, Number.MAX_SAFE_INTEGER];
  for (let i = 0; i < count; i++) {
    let v;
    if (i < edges.length) {
      v = edges[i];
    } else {
      const bits = next() % 54;  // 0..53 significant bits
      const hi = next() % 2 ** 21, lo = next();
      v = (hi * 2 ** 32 + lo) % 2 ** bits;
    }
    out.push(`${v} ${Buffer.from(varint.encode(v)).toString('hex')}`);
  }
} else if (cmd === 'dec') {
  for (const line of readStdin('utf8').split('\n')) {
    if (!line) continue;
    const buf = Buffer.from(line, 'hex');
    try {
      const v = varint.decode(buf);
      out.push(`${v} ${varint.decode.bytes}`);
    } catch (e) {
      out.push('ERR');  // truncated or longer than the package reads
    }
  }
} else {
  console.error('usage: leb128_oracle.mjs gen <seed> <count> | dec');
  process.exit(2);
}
process.stdout.write(out.join('\n') + '\n');
