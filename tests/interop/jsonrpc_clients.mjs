// Drives a JSON-RPC server under test with independent clients: json-rpc-2.0,
// ethers and viem, plus raw fetch for exact batch and notification bodies.
// Usage: node jsonrpc_clients.mjs <http|ws> <url>. Prints one JSON object of
// observations; the C++ test compares it with what the router must answer.
import { JSONRPCClient } from 'json-rpc-2.0';
import { JsonRpcProvider, WebSocketProvider } from 'ethers';
import { createPublicClient, http, webSocket } from 'viem';
import WebSocket from 'ws';

const [kind, url] = process.argv.slice(2);
const out = {};

const errInfo = (e) => {
  // Each library nests the JSON-RPC error object differently.
  const obj = e?.error ?? e?.info?.error ?? e?.cause ?? e;
  return { code: obj?.code ?? e?.code, message: obj?.message ?? e?.message, data: obj?.data ?? null };
};
const attempt = async (name, f) => {
  try {
    out[name] = { ok: await f() };
  } catch (e) {
    out[name] = { err: errInfo(e) };
  }
};

// Sends raw texts and collects the raw answers, in order.
async function rawExchange(texts) {
  if (kind === 'http') {
    const answers = [];
    for (const t of texts) {
      const r = await fetch(url, { method: 'POST', body: t, headers: { 'content-type': 'application/json' } });
      answers.push({ status: r.status, type: r.headers.get('content-type'), body: await r.text() });
    }
    return answers;
  }
  const ws = new WebSocket(url);
  await new Promise((res, rej) => { ws.on('open', res); ws.on('error', rej); });
  const answers = [];
  for (const [i, t] of texts.entries()) {
    // Text messages, and the last one binary: each is answered in its kind.
    ws.send(i === texts.length - 1 ? Buffer.from(t) : t);
    // A notification gets no message: wait a little, then record nothing.
    const msg = await new Promise((res) => {
      const timer = setTimeout(() => res(null), 500);
      ws.once('message', (data, isBinary) => { clearTimeout(timer); res({ binary: isBinary, body: data.toString() }); });
    });
    answers.push(msg);
  }
  ws.close();
  return answers;
}

async function jsonRpc2() {
  let client;
  let ws;
  if (kind === 'http') {
    client = new JSONRPCClient(async (req) => {
      const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(req) });
      if (r.status === 200) {
        const text = await r.text();
        if (text.length > 0) client.receive(JSON.parse(text));
      } else if (req.id !== undefined) {
        throw new Error(r.statusText);
      }
    });
  } else {
    ws = new WebSocket(url);
    await new Promise((res, rej) => { ws.on('open', res); ws.on('error', rej); });
    client = new JSONRPCClient((req) => { ws.send(JSON.stringify(req)); });
    ws.on('message', (d) => client.receive(JSON.parse(d.toString())));
  }
  await attempt('j_echo', () => client.request('echo', [{ a: [1, 'x'] }]));
  await attempt('j_named', () => client.request('echo', { k: 1 }));
  await attempt('j_missing', () => client.request('no_such', []));
  await attempt('j_params', () => client.request('failParams', []));
  await attempt('j_remote', () => client.request('failRemote', []));
  await attempt('j_fail', () => client.request('fail', []));
  await attempt('j_app', () => client.request('failAppData', []));
  client.notify('echo', [1]);
  await attempt('j_batch', async () => {
    const res = await client.requestAdvanced([
      { jsonrpc: '2.0', method: 'slow', params: [150, 'first'], id: 101 },
      { jsonrpc: '2.0', method: 'slow', params: [0, 'second'], id: 102 },
    ]);
    return res.map((r) => [r.id, r.result]);
  });
  if (ws) ws.close();
}

async function ethersClient() {
  const provider = kind === 'http'
    ? new JsonRpcProvider(url, undefined, { staticNetwork: true, batchMaxCount: 1 })
    : new WebSocketProvider(url, undefined, { staticNetwork: true });
  await attempt('e_chainId', async () => (await provider.send('eth_chainId', [])));
  await attempt('e_echo', () => provider.send('echo', ['0xabcdef']));
  await attempt('e_missing', () => provider.send('no_such', []));
  await attempt('e_fail', () => provider.send('fail', []));
  await provider.destroy();
}

async function viemClient() {
  const client = createPublicClient({ transport: kind === 'http' ? http(url, { retryCount: 0 }) : webSocket(url, { retryCount: 0 }) });
  await attempt('v_chainId', () => client.getChainId());
  await attempt('v_echo', () => client.request({ method: 'echo', params: [[1, 2, 3]] }));
  await attempt('v_missing', () => client.request({ method: 'no_such', params: [] }, { retryCount: 0 }));
  await attempt('v_params', () => client.request({ method: 'failParams', params: [] }, { retryCount: 0 }));
  if (kind !== 'http') (await client.transport.getRpcClient()).close();
}

await jsonRpc2();
await ethersClient();
await viemClient();
out.raw = await rawExchange([
  '[{"jsonrpc":"2.0","method":"slow","params":[150,"one"],"id":1},{"jsonrpc":"2.0","method":"echo","params":[2]},{"jsonrpc":"2.0","method":"slow","params":[0,"three"],"id":3}]',
  '[{"jsonrpc":"2.0","method":"echo","params":[1]},{"jsonrpc":"2.0","method":"echo","params":[2]}]',
  '{"jsonrpc":"2.0","method":"echo","params":[1]}',
  '{"jsonrpc":"2.0","method":"echo","id":1,"params":["after notifications"]}',
  '{"method":"echo","id":5}',
  '{"jsonrpc":"2.0","method":"echo","id":6,"params":["still open"]}',
]);
if (kind !== 'http') {
  // Text that is not JSON: one error answer, then the server ends the session.
  const ws = new WebSocket(url);
  await new Promise((res, rej) => { ws.on('open', res); ws.on('error', rej); });
  const messages = [];
  ws.on('message', (d, isBinary) => messages.push({ binary: isBinary, body: d.toString() }));
  const closed = new Promise((res) => ws.on('close', (code) => res(code)));
  ws.send('this is not json');
  out.garbage = { code: await closed, messages };
}
console.log(JSON.stringify(out));
process.exit(0);
