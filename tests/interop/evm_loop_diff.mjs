// Oracle for the differential test of the interpreter loop: random short
// programs of the opcodes the loop runs itself (arithmetic, comparison,
// bitwise, stack, jumps, context reads, undefined bytes), run by
// @ethereumjs/evm under each hardfork from chainstart to istanbul.
// Usage: node evm_loop_diff.mjs <seed>; prints one JSON array of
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

const binary = [0x01, 0x03, 0x06, 0x07, 0x11, 0x16, 0x17, 0x18];
const ternary = [0x08, 0x09];
const context = [0x33, 0x34, 0x36, 0x58, 0x5a];
const undefinedEverywhere = [0x0c, 0x21, 0x1e, 0x48, 0x5c, 0x5f, 0xe6, 0xfe];
// Words that find edge cases: 0, 1, 2^255, 2^256 - 1, small negatives.
const special = ['00', '01', '80' + '00'.repeat(31), 'ff'.repeat(32), 'ff'.repeat(31) + 'fd', '03', '07'];

// Keeps a model of the stack depth so that most programs run deep before
// they end; one step in thirty ignores it to reach the stack checks.
function program() {
  const out = [];
  const jumpdests = [];
  let depth = 0;
  const n = 4 + rndInt(60);
  for (let i = 0; i < n; i++) {
    const free = rndInt(30) === 0;
    const can = (need) => free || depth >= need;
    const r = rndInt(100);
    if (r < 30 || depth === 0) {
      const w = rndInt(4) === 0 ? pick(special) : null;
      const len = w ? w.length / 2 : 1 + rndInt(32);
      out.push(0x5f + len);
      const bytes = w ?? Array.from({ length: len }, () => rndInt(256).toString(16).padStart(2, '0')).join('');
      for (let k = 0; k < len; k++) out.push(parseInt(bytes.substr(2 * k, 2), 16));
      depth++;
    } else if (r < 52 && can(2)) { out.push(pick(binary)); depth--; }
    else if (r < 57 && can(3)) { out.push(pick(ternary)); depth -= 2; }
    else if (r < 60 && can(1)) out.push(0x19);
    else if (r < 67) {
      const k = 1 + rndInt(Math.min(16, Math.max(depth, 1)));
      if (can(k)) { out.push(0x7f + k); depth++; }
    } else if (r < 74) {
      const k = 1 + rndInt(Math.min(16, Math.max(depth - 1, 1)));
      if (can(k + 1)) out.push(0x8f + k);
    } else if (r < 78 && can(1)) { out.push(0x50); depth--; }
    else if (r < 84) { out.push(pick(context)); depth++; }
    else if (r < 88) { jumpdests.push(out.length); out.push(0x5b); }
    else if (r < 94) {  // a jump, often back to an earlier JUMPDEST (a loop that runs out of gas)
      const dest = jumpdests.length && rndInt(2) ? pick(jumpdests) : rndInt(out.length + 8);
      const conditional = rndInt(2) === 1;
      if (dest < 256 && (!conditional || can(1))) {
        out.push(0x60, dest, conditional ? 0x57 : 0x56);
        if (conditional) depth--;
      }
    } else if (r < 97) out.push(pick(undefinedEverywhere));
    else if (rndInt(2)) out.push(0x00);
    else {  // a PUSH whose data run off the end of the code
      out.push(0x60 + rndInt(32), ...Array.from({ length: rndInt(3) }, () => rndInt(256)));
      break;
    }
    if (depth < 0) depth = 0;
  }
  return Uint8Array.from(out);
}

const forks = [Hardfork.Chainstart, Hardfork.Homestead, Hardfork.TangerineWhistle, Hardfork.SpuriousDragon,
               Hardfork.Byzantium, Hardfork.Constantinople, Hardfork.Petersburg, Hardfork.Istanbul];
const evms = [];
for (const hf of forks) evms.push(await createEVM({ common: new Common({ chain: Mainnet, hardfork: hf }) }));
const caller = createAddressFromString('0x00000000000000000000000000000000000000c1');
const hex = (b) => Buffer.from(b).toString('hex');
const cases = [];
for (let i = 0; i < 150; i++) {
  const code = program();
  const gas = rndInt(5) === 0 ? rndInt(120) : 100000;
  for (let f = 0; f < forks.length; f++) {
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
