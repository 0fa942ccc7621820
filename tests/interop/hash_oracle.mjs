// Digest oracle for the hash tests: reads lines "<algorithm> <hex input>"
// on standard input and prints one line of hex digest per input line,
// computed with @noble/hashes. "blake2b-N" and "blake2s-N" are BLAKE2 with
// a digest of N bits.
import { createInterface } from 'node:readline';
import {
  keccak_224, keccak_256, keccak_384, keccak_512, sha3_224, sha3_256, sha3_384, sha3_512, shake128, shake256,
} from '@noble/hashes/sha3.js';
import { blake2b, blake2s } from '@noble/hashes/blake2.js';
import { ripemd160, sha1 } from '@noble/hashes/legacy.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

const algorithms = {
  keccak224: keccak_224,
  keccak256: keccak_256,
  keccak384: keccak_384,
  keccak512: keccak_512,
  sha3_224,
  sha3_256,
  sha3_384,
  sha3_512,
  shake128_32: (m) => shake128(m, { dkLen: 32 }),
  shake256_64: (m) => shake256(m, { dkLen: 64 }),
  dblsha256: (m) => sha256(sha256(m)),
  blake2b512: (m) => blake2b(m, { dkLen: 64 }),
  blake2s256: (m) => blake2s(m, { dkLen: 32 }),
  ripemd160,
  sha1,
  sha256,
  sha512,
};

const out = [];
const rl = createInterface({ input: process.stdin });
for await (const line of rl) {
  if (line.length === 0) continue;
  const [name, hex = ''] = line.split(' ');
  const sized = /^(blake2[bs])-(\d+)$/.exec(name);
  const fn = sized
    ? (m) => (sized[1] === 'blake2b' ? blake2b : blake2s)(m, { dkLen: Number(sized[2]) / 8 })
    : algorithms[name];
  if (!fn) {
    console.error(`unknown algorithm ${name}`);
    process.exit(2);
  }
  out.push(bytesToHex(fn(hexToBytes(hex))));
}
process.stdout.write(out.join('\n') + '\n');
