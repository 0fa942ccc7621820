// Oracle for the differential test of the Berlin to Osaka loop instances:
// random programs of self-contained snippets (each pushes its own operands)
// over the operations these forks add or change in the loop: PUSH0, TLOAD,
// TSTORE, MCOPY with MSTORE, MLOAD and MSIZE, CLZ, and the undefined bytes
// that some of these forks charge before failing; plus arithmetic and stack
// steps. Each program runs under
// @ethereumjs/evm under its hardfork, 40 programs for each hardfork from
// berlin to osaka.
// Usage: node evm_forks_diff.mjs <seed>; prints one JSON array of
// { fork, code: hex, gas, error: '' | text, gasUsed, stack: [hex, bottom first] }.
import { createEVM } from '@ethereumjs/evm';
import { Common, Hardfork, Mainnet } from '@ethereumjs/common';
import { createAddressFromString } from '@ethereumjs/util';

let state = BigInt(process.argv[2] ?? 1) | 1n;
function rnd64() {  // xorshift64*, deterministic per seed
  state ^= state >> 12n; state ^= (state << 25n) & 0xffffffffffffffffn; state ^= state >> 27n;
  return (state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn;
}
const rndInt = (n) => Number(rnd64() % BigInt(n));
const pick = (a) => a[rndInt(a.length)];

const words = ['00', '01', '80' + '00'.repeat(31), 'ff'.repeat(32), '00'.repeat(15) + 'ff' + '00'.repeat(16), '7f'];
const push = (hexWord) => {
  const bytes = hexWord.match(/../g).map((b) => parseInt(b, 16));
  return [0x5f + bytes.length, ...bytes];
};
const small = (limit) => [0x60, rndInt(limit)];
const binary = [0x01, 0x03, 0x06, 0x07, 0x11, 0x16, 0x17, 0x18, 0x02, 0x04, 0x1b, 0x1c, 0x1d];
// Undefined in some or all of these forks (the block-context reads BASEFEE,
// BLOBHASH and BLOBBASEFEE need a block and are left out); 0x1e, 0x4b,
// 0x5c, 0x5d, 0x5f and 0xe6..0xe8 carry a charge where they are undefined.
const oddBytes = [0x0c, 0x1e, 0x1f, 0x4b, 0x5c, 0x5d, 0x5e, 0x5f, 0xe6, 0xe8, 0xfe];

// f: index into `forks` below; a snippet whose opcode the fork lacks is
// mostly replaced by a plain push, so that programs run on.
function snippet(out, f) {
  let r = rndInt(100);
  const shanghai = f >= 3, cancun = f >= 4, osaka = f >= 6;
  if ((r < 10 && !shanghai) || (r >= 30 && r < 38 && !osaka) || (r >= 38 && r < 84 && !cancun)) {
    if (rndInt(8) !== 0) r = 15;
  }
  if (r < 10) out.push(0x5f);                                                  // PUSH0
  else if (r < 20) out.push(...push(pick(words)));
  else if (r < 30) out.push(...push(pick(words)), ...push(pick(words)), pick(binary));
  else if (r < 38) out.push(...push(pick(words)), 0x1e);                       // CLZ
  else if (r < 48) out.push(...push(pick(words)), ...small(4), 0x5d);          // TSTORE value, slot
  else if (r < 56) out.push(...small(4), 0x5c);                                // TLOAD
  else if (r < 64) out.push(...push(pick(words)), ...small(96), 0x52);         // MSTORE
  else if (r < 76) out.push(...small(64), ...small(96), ...small(96), 0x5e);   // MCOPY len, src, dst
  else if (r < 79) out.push(0x60, 0x00, 0x60, 0x00, ...push('80' + '00'.repeat(31)), 0x5e);  // MCOPY of 0 at 2^255
  else if (r < 84) out.push(...small(128), 0x51);                              // MLOAD
  else if (r < 88) out.push(0x59);                                             // MSIZE
  else if (r < 92) out.push(0x80 + rndInt(3));                                 // DUP1..3, may underflow
  else if (r < 95) out.push(0x50);                                             // POP, may underflow
  else if (rndInt(3) === 0) out.push(pick(oddBytes));
  else out.push(0x5b);                                                         // JUMPDEST
}

function program(f) {
  const out = [];
  const n = 2 + rndInt(24);
  for (let i = 0; i < n; i++) snippet(out, f);
  if (rndInt(4) === 0) out.push(0x00);
  return Uint8Array.from(out);
}

const forks = [Hardfork.Berlin, Hardfork.London, Hardfork.Paris, Hardfork.Shanghai, Hardfork.Cancun,
               Hardfork.Prague, Hardfork.Osaka];
const evms = [];
for (const hf of forks) evms.push(await createEVM({ common: new Common({ chain: Mainnet, hardfork: hf }) }));
const caller = createAddressFromString('0x00000000000000000000000000000000000000c1');
const hex = (b) => Buffer.from(b).toString('hex');
const cases = [];
for (let i = 0; i < 40; i++) {
  for (let f = 0; f < forks.length; f++) {
    const code = program(f);
    const gas = rndInt(5) === 0 ? rndInt(400) : 100000;
    evms[f].transientStorage.clear();  // each program starts as a new transaction
    const res = await evms[f].runCode({ code, gasLimit: BigInt(gas), caller, value: 77n });
    cases.push({
      fork: f, code: hex(code), gas,
      error: res.exceptionError ? res.exceptionError.error : '',
      gasUsed: Number(res.executionGasUsed),
      stack: res.runState.stack.getStack().map((x) => x.toString(16)),
    });
  }
}
process.stdout.write(JSON.stringify(cases));
