// Reference timing for BM_Evm_Erc20Transfer (bench/evm_bench): the same
// compiled ERC-20 transfer (the runtime code of the call fixture in
// tests/execution_chain/evm_call_fixture.hpp, read from there) as a message
// call in @ethereumjs/evm under Istanbul, over warm state: the token's code
// and both balances are in the state manager, and every call moves 30
// tokens from the same holder to the same receiver. Run from the repository:
//   node bench/evm_erc20_ethereumjs.mjs
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/interop/package.json'));
const { createEVM } = await import(require.resolve('@ethereumjs/evm'));
const { Common, Hardfork, Mainnet } = await import(require.resolve('@ethereumjs/common'));
const { Account, createAddressFromString, hexToBytes, setLengthLeft, bigIntToBytes, concatBytes } =
  await import(require.resolve('@ethereumjs/util'));
const { keccak_256 } = await import(require.resolve('@noble/hashes/sha3.js'));

const fixture = fs.readFileSync(path.join(here, '../tests/execution_chain/evm_call_fixture.hpp'), 'utf8');
const literal = fixture.match(/erc20Runtime = utils::hexToSeqByte\(([^;]*)\);/);
if (!literal) throw new Error('ERC-20 runtime not found in the call fixture');
const runtime = hexToBytes('0x' + [...literal[1].matchAll(/"([0-9a-f]*)"/g)].map((m) => m[1]).join(''));

const address = (last) => createAddressFromString('0x' + '00'.repeat(19) + last.toString(16).padStart(2, '0'));
const token = address(0xc0), holder = address(0xa0), receiver = address(0xb0);
const word = (v) => setLengthLeft(bigIntToBytes(v), 32);
const balanceSlot = (a) => keccak_256(concatBytes(setLengthLeft(a.bytes, 32), word(0n)));

const evm = await createEVM({ common: new Common({ chain: Mainnet, hardfork: Hardfork.Istanbul }) });
const sm = evm.stateManager;
await sm.putAccount(token, new Account(1n, 0n));
await sm.putCode(token, runtime);
await sm.putAccount(holder, new Account(1n, 1_000_000_000n));
await sm.putStorage(token, balanceSlot(holder), word(1_000_000_000_000n));
await sm.putStorage(token, balanceSlot(receiver), word(5n));
const data = concatBytes(hexToBytes('0xa9059cbb'), setLengthLeft(receiver.bytes, 32), word(30n));

// Each call is a transaction of its own: the values a transaction started
// with (EIP-2200 prices SSTORE by them) are taken afresh.
async function transfer() {
  sm.originalStorageCache.clear();
  const r = await evm.runCall({ caller: holder, origin: holder, to: token, data, gasLimit: 100_000n,
                                skipNonceIncrement: true });
  if (r.execResult.exceptionError || r.execResult.returnValue[31] !== 1 || r.execResult.logs.length !== 1)
    throw new Error('transfer failed');
  return r.execResult.executionGasUsed;
}

let gasUsed = 0n;
for (let i = 0; i < 200; i++) gasUsed = await transfer();
let n = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < 3000) {
  await transfer();
  n++;
  elapsed = Number(process.hrtime.bigint() - start) / 1e6;
}
console.log(`ethereumjs_Erc20Transfer ${(elapsed * 1000 / n).toFixed(1).padStart(10)} us  (${n} runs, gasUsed=${gasUsed})`);
