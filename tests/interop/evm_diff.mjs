// Oracle for the differential test of the EVM: random short programs run as
// a message call by @ethereumjs/evm over a small pre-state, one fresh EVM
// per program. The called contract and two helper contracts it may call get
// programs of self-contained snippets (each pushes its own operands):
// arithmetic, comparison, bitwise and shifts, stack, memory, storage, logs,
// calls of every kind (to the helpers, to itself, to an account without
// code, to a missing account, to precompiles, to a contract it created),
// creations with CREATE and CREATE2, state and call-data reads, return
// data, jumps, the operations later forks add (PUSH0, transient storage,
// MCOPY, CLZ) and undefined bytes. A snippet whose opcode the fork lacks is
// mostly replaced by a plain push, so that programs run on.
//
// Usage: node evm_diff.mjs <seed> <first fork> <last fork> <programs per fork>
// (fork = index into `forks` below). Prints one JSON object:
//   { watch: [address...], cases: [{ fork, pre: [account...], data, value,
//     gas, error, gasUsed, gasRefund, returnValue, logs: [{address, topics,
//     data}], stack: [hex, bottom first] | null, post: [account...] }] }
// with account = { address, balance, nonce, code, storage: { slot: value } }
// (hex). `post` lists every watched account that is not empty afterwards,
// with its slots 0 to 3.
import { createEVM } from '@ethereumjs/evm';
import { Common, Hardfork, Mainnet } from '@ethereumjs/common';
import { Account, Address, bytesToHex, generateAddress, generateAddress2, hexToBytes, setLengthLeft,
         bigIntToBytes } from '@ethereumjs/util';

const [seedArg, firstArg, lastArg, countArg] = process.argv.slice(2);
let state = BigInt(seedArg ?? 1) | 1n;
function rnd64() {  // xorshift64*, deterministic per seed
  state ^= state >> 12n; state ^= (state << 25n) & 0xffffffffffffffffn; state ^= state >> 27n;
  return (state * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn;
}
const rndInt = (n) => Number(rnd64() % BigInt(n));
const pick = (a) => a[rndInt(a.length)];

const forks = [Hardfork.Chainstart, Hardfork.Homestead, Hardfork.TangerineWhistle, Hardfork.SpuriousDragon,
               Hardfork.Byzantium, Hardfork.Constantinople, Hardfork.Petersburg, Hardfork.Istanbul,
               Hardfork.Berlin, Hardfork.London, Hardfork.Paris, Hardfork.Shanghai, Hardfork.Cancun,
               Hardfork.Prague, Hardfork.Osaka];
const HOMESTEAD = 1, BYZANTIUM = 4, CONSTANTINOPLE = 5, ISTANBUL = 7, SHANGHAI = 11, CANCUN = 12, OSAKA = 14;

const addr = (last) => Array.from({ length: 20 }, (_, i) => (i === 19 ? last : 0));
const C0 = addr(0xc0), C1 = addr(0xc1), D1 = addr(0xd1), D2 = addr(0xd2), E3 = addr(0xe3), E5 = addr(0xe5);
const bytesOf = (a) => Uint8Array.from(a);
const word32 = (v) => setLengthLeft(bigIntToBytes(BigInt(v)), 32);

// Init codes of at most 32 bytes (CREATE reads them from memory 0).
const initcodes = [
  [0x65, 0x60, 0x2a, 0x60, 0x00, 0x55, 0x00, 0x60, 0x00, 0x52, 0x60, 0x06, 0x60, 0x1a, 0xf3],  // deploys SSTORE(0, 42)
  [0x60, 0x07, 0x60, 0x01, 0x55, 0x00],                                                          // SSTORE(1, 7), no code
  [0x60, 0x03, 0x60, 0x00, 0xfd],                                                                // REVERT of 3 bytes
  [0xfe],                                                                                        // invalid
  [0x60, 0x80, 0x60, 0x00, 0xf3],                                                                // 128 zero bytes of code
  [0x60, 0xef, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3],                                  // code starting with 0xEF
  [0x30, 0x31, 0x60, 0x00, 0x55, 0x34, 0x60, 0x01, 0x55, 0x00],                                  // SSTOREs its balance, value
];
const salts = [0, 1, 7];
const created = [...generateAddress(bytesOf(C0), bigIntToBytes(1n))];  // the first CREATE of C0
const callTargets = [D1, D2, E3, E5, C0, created, addr(1), addr(2), addr(3), addr(4)];

const words = ['00', '01', '02', '1f', '20', 'ff', '80' + '00'.repeat(31), 'ff'.repeat(32), 'ff'.repeat(31) + 'fe',
               '00'.repeat(15) + 'ff' + '00'.repeat(16), '7f'];
const push = (hex) => {
  const bytes = hex.match(/../g).map((b) => parseInt(b, 16));
  return [0x5f + bytes.length, ...bytes];
};
const randomWord = () => {
  if (rndInt(3)) return pick(words);
  const len = 1 + rndInt(32);
  return Array.from({ length: len }, () => rndInt(256).toString(16).padStart(2, '0')).join('');
};
const small = (limit) => [0x60, rndInt(limit)];

function binaryOps(f) {
  const ops = [0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0a, 0x0b, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x17,
               0x18, 0x1a];
  if (f >= CONSTANTINOPLE) ops.push(0x1b, 0x1c, 0x1d);
  return ops;
}

function call(out, f) {
  const ops = [0xf1, 0xf2];
  if (f >= HOMESTEAD) ops.push(0xf4);
  if (f >= BYZANTIUM) ops.push(0xfa);
  const op = pick(ops);
  out.push(...small(64), ...small(64), ...small(64), ...small(64));  // retLen, retOff, argsLen, argsOff
  if (op === 0xf1 || op === 0xf2) out.push(...(rndInt(3) ? [0x60, 0] : small(100)));
  const target = pick(callTargets);
  out.push(0x73, ...target);
  // A call of the contract itself gets a bounded amount of gas, so that
  // recursion seldom uses up the caller's gas.
  const g = target === C0 ? 2 : rndInt(5);
  if (g === 0) out.push(0x5a);
  else if (g === 1) out.push(...push('ff'.repeat(32)));
  else out.push(0x62, rndInt(2), rndInt(256), rndInt(256));
  out.push(op);
}

function create(out, f) {
  const init = pick(initcodes);
  out.push(0x7f, ...init, ...Array(32 - init.length).fill(0), 0x60, 0x00, 0x52);
  const value = rndInt(3) ? [0x60, 0] : small(10);
  if (f >= CONSTANTINOPLE && rndInt(2)) out.push(0x60, pick(salts), 0x60, init.length, 0x60, 0x00, ...value, 0xf5);
  else out.push(0x60, init.length, 0x60, 0x00, ...value, 0xf0);
}

function stateRead(out, f) {
  const withAddress = [0x31, 0x3b];
  if (f >= CONSTANTINOPLE) withAddress.push(0x3f);
  const plain = [0x30, 0x32, 0x33, 0x34, 0x38, 0x3a, 0x5a];
  if (f >= ISTANBUL) plain.push(0x46, 0x47);
  if (rndInt(2)) out.push(0x73, ...pick(callTargets), pick(withAddress));
  else if (rndInt(4) === 0) out.push(...small(40), ...small(40), ...small(64), 0x73, ...pick(callTargets), 0x3c);
  else out.push(pick(plain));
}

function laterFork(out, f) {
  const r = rndInt(5);
  const have = [f >= SHANGHAI, f >= CANCUN, f >= CANCUN, f >= CANCUN, f >= OSAKA][r];
  if (!have && rndInt(8) !== 0) { out.push(...push(randomWord())); return; }
  if (r === 0) out.push(0x5f);                                                // PUSH0
  else if (r === 1) out.push(...push(randomWord()), ...small(4), 0x5d);       // TSTORE value, slot
  else if (r === 2) out.push(...small(4), 0x5c);                              // TLOAD
  else if (r === 3) out.push(...small(64), ...small(96), ...small(96), 0x5e); // MCOPY len, src, dst
  else out.push(...push(randomWord()), 0x1e);                                 // CLZ
}

function program(f, top) {
  const out = [];
  const jumpdests = [];
  let creates = 0;
  const n = 2 + rndInt(top ? 30 : 12);
  for (let i = 0; i < n; i++) {
    const r = rndInt(100);
    if (r < 10) out.push(...push(randomWord()));
    else if (r < 22) out.push(...push(randomWord()), ...push(randomWord()), pick(binaryOps(f)));
    else if (r < 24) out.push(...push(randomWord()), ...push(randomWord()), ...push(randomWord()), pick([0x08, 0x09]));
    else if (r < 26) out.push(...push(randomWord()), pick([0x15, 0x19]));
    else if (r < 29) out.push(rndInt(4) ? pick([0x80, 0x81, 0x82, 0x90, 0x91, 0x50]) : 0x80 + rndInt(32));  // DUP, SWAP, POP
    else if (r < 34) out.push(...push(randomWord()), ...small(96), rndInt(4) ? 0x52 : 0x53);
    else if (r < 36) out.push(...small(128), 0x51);
    else if (r < 37) out.push(0x59);
    else if (r < 42) out.push(...push(randomWord()), ...small(4), 0x55);
    else if (r < 45) out.push(...small(4), 0x54);
    else if (r < 50) {
      const k = rndInt(5);
      for (let t = 0; t < k; t++) out.push(...push(randomWord()));
      out.push(...small(64), ...small(64), 0xa0 + k);
    } else if (r < 62) call(out, f);
    else if (r < 69 && top && creates < 6) { create(out, f); creates++; }
    else if (r < 75) stateRead(out, f);
    else if (r < 79) {
      if (f < BYZANTIUM && rndInt(8) !== 0) out.push(...push(randomWord()));
      else if (rndInt(2)) out.push(0x3d);
      else out.push(...small(40), ...small(40), ...small(64), 0x3e);
    } else if (r < 83) {  // CALLDATASIZE, CALLDATALOAD, CALLDATACOPY, CODECOPY
      const k = rndInt(4);
      if (k === 0) out.push(0x36);
      else if (k === 1) out.push(...small(40), 0x35);
      else out.push(...small(40), ...small(40), ...small(64), k === 2 ? 0x37 : 0x39);
    }
    else if (r < 87) laterFork(out, f);
    else if (r < 89) {  // a jump, sometimes back to an earlier JUMPDEST
      const dest = jumpdests.length && rndInt(2) ? pick(jumpdests) : rndInt(out.length + 16);
      if (rndInt(2)) out.push(...small(2), 0x61, dest >> 8, dest & 0xff, 0x57);
      else out.push(0x61, dest >> 8, dest & 0xff, 0x56);
    } else if (r < 94) { jumpdests.push(out.length); out.push(0x5b); }
    else if (r < 99) out.push(0x58);
    else out.push(pick([0x0c, 0x21, 0x49, 0xb0, 0xef, 0xfe]));
  }
  const end = rndInt(6);
  if (end === 0) out.push(0x00);
  else if (end === 5) out.push(0x60 + rndInt(32), ...Array.from({ length: rndInt(3) }, () => rndInt(256)));  // PUSH data cut off by the end
  else if (end === 1) out.push(...small(64), ...small(64), 0xf3);
  else if (end === 2) out.push(...small(64), ...small(64), f >= BYZANTIUM || rndInt(8) === 0 ? 0xfd : 0xf3);
  return out;
}

// The accounts whose state is compared: the pre-state, the missing account,
// the precompiles that calls can pay, and every address a CREATE or CREATE2
// of the called contract can reach.
const watch = [C0, C1, D1, D2, E3, E5, addr(1), addr(2), addr(3), addr(4)].map(bytesOf);
for (let nonce = 1n; nonce <= 8n; nonce++) watch.push(generateAddress(bytesOf(C0), bigIntToBytes(nonce)));
for (const salt of salts) for (const init of initcodes) watch.push(generateAddress2(bytesOf(C0), word32(salt), bytesOf(init)));

const hex = (b) => bytesToHex(b).slice(2);
const big = (v) => v.toString(16);

async function runCase(f) {
  const top = program(f, true);
  const slotValue = () => (rndInt(2) ? 0n : BigInt(1 + rndInt(9)));
  const pre = [
    { address: C1, balance: 10n ** 18n, nonce: 0n, code: [], storage: {} },
    { address: C0, balance: 1000n, nonce: 1n, code: top, storage: { 0: slotValue(), 1: slotValue() } },
    { address: D1, balance: 0n, nonce: 1n, code: program(f, false), storage: { 0: 5n } },
    { address: D2, balance: 3n, nonce: 1n, code: program(f, false), storage: {} },
    { address: E3, balance: 7n, nonce: 0n, code: [], storage: {} },
  ];
  const data = Array.from({ length: rndInt(41) }, () => rndInt(256));
  const value = rndInt(3) ? 0n : 77n;
  const gas = rndInt(6) === 0 ? 21 + rndInt(3000) : 1000000;

  const evm = await createEVM({ common: new Common({ chain: Mainnet, hardfork: forks[f] }) });
  const sm = evm.stateManager;
  for (const a of pre) {
    const address = new Address(bytesOf(a.address));
    await sm.putAccount(address, new Account(a.nonce, a.balance));
    if (a.code.length) await sm.putCode(address, bytesOf(a.code));
    for (const [slot, v] of Object.entries(a.storage)) {
      if (v !== 0n) await sm.putStorage(address, word32(slot), bigIntToBytes(v));
    }
  }
  // As in a transaction (EIP-2929): the sender, the called contract and the
  // precompiles start warm.
  for (const a of [hex(bytesOf(C1)), hex(bytesOf(C0)), ...evm.precompiles.keys()]) evm.journal.addAlwaysWarmAddress(a);
  const res = await evm.runCall({ caller: new Address(bytesOf(C1)), origin: new Address(bytesOf(C1)),
                                  to: new Address(bytesOf(C0)), data: bytesOf(data), value, gasLimit: BigInt(gas),
                                  skipNonceIncrement: true });
  const r = res.execResult;
  const post = [];
  for (const w of watch) {
    const address = new Address(w);
    const acc = await sm.getAccount(address);
    const code = await sm.getCode(address);
    const storage = {};
    for (let slot = 0; slot < 4; slot++) {
      const v = await sm.getStorage(address, word32(slot));
      if (v.length) storage[slot] = hex(v);
    }
    const balance = acc ? acc.balance : 0n, nonce = acc ? acc.nonce : 0n;
    if (balance === 0n && nonce === 0n && code.length === 0 && Object.keys(storage).length === 0) continue;
    post.push({ address: hex(w), balance: big(balance), nonce: big(nonce), code: hex(code), storage });
  }
  return {
    fork: f,
    pre: pre.map((a) => ({ address: hex(bytesOf(a.address)), balance: big(a.balance), nonce: big(a.nonce),
                           code: hex(bytesOf(a.code)),
                           storage: Object.fromEntries(Object.entries(a.storage).map(([k, v]) => [k, big(v)])) })),
    data: hex(bytesOf(data)), value: big(value), gas,
    error: r.exceptionError ? r.exceptionError.error : '',
    gasUsed: Number(r.executionGasUsed),
    gasRefund: Number(r.gasRefund ?? 0n),
    returnValue: hex(r.returnValue),
    logs: (r.logs ?? []).map(([address, topics, d]) => ({ address: hex(address), topics: topics.map(hex), data: hex(d) })),
    stack: r.exceptionError || !r.runState ? null : r.runState.stack.getStack().map((x) => x.toString(16)),
    post,
  };
}

const first = Number(firstArg ?? 0), last = Number(lastArg ?? 7), count = Number(countArg ?? 20);
const cases = [];
for (let i = 0; i < count; i++) for (let f = first; f <= last; f++) cases.push(await runCase(f));
process.stdout.write(JSON.stringify({ watch: watch.map(hex), cases }));
