// Reads the verified proxy's frontend (backed by a stub API in the test)
// with ethers and viem over HTTP and WebSocket.
// Usage: node frontend_clients.mjs <httpUrl> <wsUrl>. Prints one JSON object:
// per client, the block number, a balance, a block's hash and number, and
// the logs' addresses, or the error it met.
import { JsonRpcProvider, WebSocketProvider } from 'ethers';
import { createPublicClient, http, webSocket } from 'viem';

const [httpUrl, wsUrl] = process.argv.slice(2);
const account = '0x' + '22'.repeat(20);
const out = {};

async function withEthers(name, provider) {
  try {
    const blockNumber = await provider.getBlockNumber();
    const balance = (await provider.getBalance(account, 'latest')).toString();
    const block = await provider.getBlock(16);
    const logs = await provider.getLogs({ fromBlock: 1, toBlock: 'latest' });
    out[name] = { blockNumber, balance, blockHash: block.hash, blockNumberOfBlock: block.number,
      logs: logs.map((l) => l.address.toLowerCase()) };
  } catch (e) {
    out[name] = { error: String(e?.shortMessage ?? e?.message ?? e) };
  } finally {
    await provider.destroy();
  }
}

async function withViem(name, transport) {
  const client = createPublicClient({ transport });
  try {
    const blockNumber = Number(await client.getBlockNumber({ cacheTime: 0 }));
    const balance = (await client.getBalance({ address: account, blockTag: 'latest' })).toString();
    const block = await client.getBlock({ blockNumber: 16n });
    const logs = await client.getLogs({ fromBlock: 1n, toBlock: 'latest' });
    out[name] = { blockNumber, balance, blockHash: block.hash, blockNumberOfBlock: Number(block.number),
      logs: logs.map((l) => l.address.toLowerCase()) };
  } catch (e) {
    out[name] = { error: String(e?.shortMessage ?? e?.message ?? e) };
  }
  if (transport === undefined) return;
}

const network = { chainId: 1, name: 'stub' };
await withEthers('ethersHttp', new JsonRpcProvider(httpUrl, network, { staticNetwork: true, batchMaxCount: 1 }));
await withEthers('ethersWs', new WebSocketProvider(wsUrl, network));
await withViem('viemHttp', http(httpUrl));
const wsTransport = webSocket(wsUrl);
await withViem('viemWs', wsTransport);
console.log(JSON.stringify(out));
process.exit(0);
