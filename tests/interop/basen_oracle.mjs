// Base-32/58/64 oracle for the C++ codecs, built on independent packages.
//   node basen_oracle.mjs gen <seed> <count>   -> "<kind> <hex> <text>" per input and kind
//   node basen_oracle.mjs dec                  <- "<kind> <text>" lines, -> "<hex>" or "ERR"
//   node basen_oracle.mjs mbenc                <- "<multibase name> <hex>" lines, -> "<prefixed text>"
//   node basen_oracle.mjs mbdec                <- "<multibase name> <prefixed text>" lines, -> "<hex>" or "ERR"
// An empty hex or text is written as "-".
import {
  base16, base32, base32nopad, base32hex, base32hexnopad, base58, base58flickr,
  base64, base64nopad, base64url, base64urlnopad,
} from '@scure/base';
import bs58 from 'bs58';
import { readStdin } from './stdin.mjs';

const lower = (c) => ({ encode: (b) => c.encode(b).toLowerCase(), decode: (s) => c.decode(s.toUpperCase()) });
const kinds = {
  Base32Upper: base32nopad,
  Base32Lower: lower(base32nopad),
  Base32UpperPad: base32,
  Base32LowerPad: lower(base32),
  HexBase32Upper: base32hexnopad,
  HexBase32Lower: lower(base32hexnopad),
  HexBase32UpperPad: base32hex,
  HexBase32LowerPad: lower(base32hex),
  BTCBase58: { encode: (b) => bs58.encode(b), decode: (s) => bs58.decode(s) },
  BTCBase58Scure: base58,
  FLCBase58: base58flickr,
  Base64: base64nopad,
  Base64Pad: base64,
  Base64Url: base64urlnopad,
  Base64UrlPad: base64url,
};

// The multibase codecs in terms of these packages: prefix and codec. The
// base16 decoders take either case, as RFC 4648 has it.
const anyCase = (c) => ({ encode: (b) => c.encode(b), decode: (s) => base16.decode(s.toUpperCase()) });
const multibaseKinds = {
  base16: ['f', anyCase(lower(base16))],
  base16upper: ['F', anyCase(base16)],
  base32: ['b', kinds.Base32Lower],
  base32upper: ['B', kinds.Base32Upper],
  base32pad: ['c', kinds.Base32LowerPad],
  base32padupper: ['C', kinds.Base32UpperPad],
  base32hex: ['v', kinds.HexBase32Lower],
  base32hexupper: ['V', kinds.HexBase32Upper],
  base32hexpad: ['t', kinds.HexBase32LowerPad],
  base32hexpadupper: ['T', kinds.HexBase32UpperPad],
  base58btc: ['z', base58],
  base58flickr: ['Z', base58flickr],
  base64: ['m', base64nopad],
  base64pad: ['M', base64],
  base64url: ['u', base64urlnopad],
  base64urlpad: ['U', base64url],
};

const toHex = (b) => Buffer.from(b).toString('hex') || '-';
const dash = (s) => (s === '' ? '-' : s);

// xorshift32: reproducible inputs from the seed the test prints.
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
  for (let i = 0; i < count; i++) {
    const len = i < 12 ? i : next() % 90;
    const zeros = next() % 4 === 0 ? next() % 5 : 0;  // leading zeros matter to base-58
    const bytes = new Uint8Array(len);
    for (let j = 0; j < len; j++) bytes[j] = j < zeros ? 0 : next() & 0xff;
    for (const [name, codec] of Object.entries(kinds)) {
      out.push(`${name} ${toHex(bytes)} ${dash(codec.encode(bytes))}`);
    }
  }
} else if (cmd === 'dec') {
  for (const line of readStdin('utf8').split('\n')) {
    if (!line) continue;
    const [name, text] = line.split(' ');
    try {
      out.push(toHex(kinds[name].decode(text === '-' ? '' : text)));
    } catch (e) {
      out.push('ERR');
    }
  }
} else if (cmd === 'mbenc') {
  for (const line of readStdin('utf8').split('\n')) {
    if (!line) continue;
    const [name, hex] = line.split(' ');
    const [prefix, codec] = multibaseKinds[name];
    out.push(prefix + codec.encode(Buffer.from(hex === '-' ? '' : hex, 'hex')));
  }
} else if (cmd === 'mbdec') {
  for (const line of readStdin('utf8').split('\n')) {
    if (!line) continue;
    const [name, text] = line.split(' ');
    const [prefix, codec] = multibaseKinds[name];
    try {
      if (text[0] !== prefix) throw new Error('prefix');
      out.push(toHex(codec.decode(text.slice(1))));
    } catch (e) {
      out.push('ERR');
    }
  }
} else {
  console.error('usage: basen_oracle.mjs gen <seed> <count> | dec | mbenc | mbdec');
  process.exit(2);
}
process.stdout.write(out.join('\n') + '\n');
