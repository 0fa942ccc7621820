// Reference timings for bench/websocket_bench from npm `ws`: one process,
// client and server on loopback, one binary message each way per round
// trip (the client masks), with the sizes and payloads of the C++ runs.
// Run from the repository:
//   node bench/websocket_ws.mjs
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../tests/interop/node_modules');
const { WebSocketServer, WebSocket } = await import(pathToFileURL(path.join(modules, 'ws/wrapper.mjs')).href);

function payload(n, compressible) {
  const b = Buffer.alloc(n);
  const json = '{"jsonrpc":"2.0","result":"0x1234"},';
  for (let i = 0; i < n; i++) b[i] = compressible ? json.charCodeAt(i % 37) : (Math.random() * 256) | 0;
  return b;
}

async function run(name, n, deflate, minMs = 2000) {
  const perMessageDeflate = deflate ? { threshold: 1024 } : false;
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate, maxPayload: 64 << 20 });
  wss.on('connection', (ws) => ws.on('message', (d, isBinary) => ws.send(d, { binary: isBinary })));
  await new Promise((r) => wss.on('listening', r));
  const ws = new WebSocket(`ws://127.0.0.1:${wss.address().port}/`, { perMessageDeflate, maxPayload: 64 << 20 });
  await new Promise((r) => ws.on('open', r));
  const msg = payload(n, deflate);
  let resolve;
  ws.on('message', () => resolve());
  const once = () => new Promise((r) => { resolve = r; ws.send(msg, { binary: true }); });
  for (let i = 0; i < 20; i++) await once();
  let count = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minMs * 1e6) {
    await once();
    count++;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  const ns = elapsed / count;
  console.log(`${name.padEnd(32)} ${ns.toFixed(0).padStart(10)} ns  ${(2 * n / ns * 1e3).toFixed(1)} MB/s  (${count} round trips)`);
  ws.close();
  await new Promise((r) => wss.close(r));
}

await run('ws RoundTrip/1024', 1024, false);
await run('ws RoundTrip/1048576', 1048576, false);
await run('ws RoundTripDeflate/1048576', 1048576, true);
