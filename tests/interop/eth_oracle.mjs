// Oracles for the Ethereum record tests, driven on standard input/output.
//   keccak: lines of hex input -> lines of Keccak-256 hex (@noble/hashes)
//   trie:   JSON {values:[hex], prefixes:[n]} -> JSON [root hex] (@ethereumjs/trie),
//           the root of the trie holding RLP(i) -> values[i] for i < n
//   proofs: JSON {count, present:[i], absent:[hex key]} -> JSON {root, proofs:[{key, value, proof}]}
//   txs:    -> JSON [{type, raw, hash, from}] (ethers), types 0 to 4
//   secp:   lines "<secret hex> <msg hex>" -> JSON lines {pub, sig} (@noble/curves), sig = recovery byte + R + S
import { readStdin } from './stdin.mjs';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
import { Trie } from '@ethereumjs/trie';
import { RLP } from '@ethereumjs/rlp';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { Wallet, Transaction } from 'ethers';

const mode = process.argv[2];
const input = readStdin('utf8');
const unhex = (h) => hexToBytes(h.startsWith('0x') ? h.slice(2) : h);
const hex = (b) => bytesToHex(b);

if (mode === 'keccak') {
  const out = input.split('\n').filter((l) => l.length > 0).map((l) => hex(keccak_256(unhex(l.trim() === '-' ? '' : l.trim()))));
  process.stdout.write(out.join('\n') + '\n');
} else if (mode === 'trie') {
  const req = JSON.parse(input);
  const trie = new Trie();
  const roots = [];
  const want = new Set(req.prefixes);
  if (want.has(0)) roots.push([0, hex(trie.root())]);
  for (let i = 0; i < req.values.length; i++) {
    await trie.put(RLP.encode(i), unhex(req.values[i]));
    if (want.has(i + 1)) roots.push([i + 1, hex(trie.root())]);
  }
  process.stdout.write(JSON.stringify(roots));
} else if (mode === 'proofs') {
  const req = JSON.parse(input);
  const trie = new Trie();
  const keyOf = (i) => keccak_256(RLP.encode(i));
  const valueOf = (i) => RLP.encode([i, new Uint8Array(i % 40).fill(i & 255)]);
  for (let i = 0; i < req.count; i++) await trie.put(keyOf(i), valueOf(i));
  const proofs = [];
  for (const i of req.present) {
    const p = await trie.createProof(keyOf(i));
    proofs.push({ key: hex(keyOf(i)), value: hex(valueOf(i)), proof: p.map(hex) });
  }
  for (const k of req.absent) {
    const p = await trie.createProof(unhex(k));
    if ((await trie.verifyProof(trie.root(), unhex(k), p)) !== null) throw new Error('absent key present');
    proofs.push({ key: k, value: '', proof: p.map(hex) });
  }
  process.stdout.write(JSON.stringify({ root: hex(trie.root()), proofs }));
} else if (mode === 'txs') {
  const wallet = new Wallet('0x' + '4c'.repeat(32));
  const base = {
    to: '0x' + '5a'.repeat(20), nonce: 7, gasLimit: 90000n, value: 10n ** 18n + 3n, data: '0xdeadbeef00', chainId: 11155111n,
  };
  const accessList = [{ address: '0x' + '11'.repeat(20), storageKeys: ['0x' + '22'.repeat(32), '0x' + '00'.repeat(31) + '01'] }];
  const variants = [
    { type: 0, gasPrice: 20n * 10n ** 9n },
    { type: 0, gasPrice: 1n, to: null, data: '0x6000' },
    { type: 1, gasPrice: 5n, accessList },
    { type: 2, maxFeePerGas: 3n * 10n ** 10n, maxPriorityFeePerGas: 2n, accessList: [] },
    { type: 2, maxFeePerGas: 300n, maxPriorityFeePerGas: 0n, to: null, accessList },
    { type: 3, maxFeePerGas: 300n, maxPriorityFeePerGas: 1n, maxFeePerBlobGas: 7n,
      blobVersionedHashes: ['0x01' + 'ab'.repeat(31)], accessList: [] },
    { type: 4, maxFeePerGas: 300n, maxPriorityFeePerGas: 1n, accessList,
      authorizationList: [{ address: '0x' + '33'.repeat(20), nonce: 2n, chainId: 1n,
        signature: { r: '0x' + '44'.repeat(32), s: '0x' + '05'.repeat(32), yParity: 1 } }] },
  ];
  const out = [];
  for (const v of variants) {
    const tx = Transaction.from({ ...base, ...v });
    const signed = Transaction.from(await wallet.signTransaction(tx));
    out.push({ type: v.type, raw: signed.serialized, hash: signed.hash, from: signed.from.toLowerCase() });
  }
  process.stdout.write(JSON.stringify(out));
} else if (mode === 'secp') {
  const out = [];
  for (const line of input.split('\n').filter((l) => l.length > 0)) {
    const [sk, msg] = line.split(' ');
    const sig = secp256k1.sign(unhex(msg), unhex(sk), { prehash: false, format: 'recovered' });
    out.push(JSON.stringify({ pub: hex(secp256k1.getPublicKey(unhex(sk), true)), sig: hex(sig) }));
  }
  process.stdout.write(out.join('\n') + '\n');
} else {
  throw new Error('unknown mode ' + mode);
}
