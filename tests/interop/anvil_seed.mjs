// Fills a fresh local execution node with blocks for the backend smoke run:
// a contract that logs and writes a storage slot on every call, two calls
// and a value transfer (one block each), and a signed transaction left
// unsent. Usage: node anvil_seed.mjs <url>. Prints one JSON object.
import { JsonRpcProvider, Wallet, Transaction } from 'ethers';
import { mined } from './driver.mjs';

const [url] = process.argv.slice(2);
const provider = new JsonRpcProvider(url, undefined, { staticNetwork: true, batchMaxCount: 1 });
// The node's first pre-funded development account (a public test key).
const wallet = new Wallet('0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80', provider);

const topic = '11'.repeat(32);
// Runtime: mstore(0, 42); log1(0, 32, topic); sstore(0, 1); stop.
const runtime = '602a600052' + '7f' + topic + '60206000a1' + '6001600055' + '00';
const init = '6031600c60003960316000f3';
if (runtime.length / 2 !== 0x31 || init.length / 2 !== 0x0c) throw new Error('bad bytecode lengths');

// Nonces counted here: the node mines each transaction at once, faster
// than a provider's view of the account follows; receipts polled, as
// ethers' own wait may not look again on such a node (see `mined`).
let nonce = await provider.getTransactionCount(wallet.address);
const send = async (tx) => mined(await wallet.sendTransaction({ ...tx, nonce: nonce++ }), 'seeding the node');
const deployed = await send({ data: '0x' + init + runtime });
const contract = deployed.contractAddress;
const call1 = await send({ to: contract, data: '0x01' });
const call2 = await send({ to: contract, data: '0x02' });
const transfer = await send({ to: '0x' + '22'.repeat(20), value: 12345n });

const feeData = await provider.getFeeData();
const raw = await wallet.signTransaction({
  to: '0x' + '33'.repeat(20), value: 1n, nonce, gasLimit: 21000n, chainId: 31337n,
  maxFeePerGas: feeData.maxFeePerGas, maxPriorityFeePerGas: feeData.maxPriorityFeePerGas, type: 2,
});

console.log(JSON.stringify({
  contract: contract.toLowerCase(),
  sender: wallet.address.toLowerCase(),
  calls: [call1, call2].map((r) => ({ tx: r.hash, block: r.blockNumber, blockHash: r.blockHash })),
  transfer: { tx: transfer.hash, block: transfer.blockNumber },
  raw,
  rawHash: Transaction.from(raw).hash,
}));
process.exit(0);
