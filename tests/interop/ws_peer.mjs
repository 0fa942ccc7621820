// Interop peer for the WebSocket tests, over npm `ws`.
//
//   node ws_peer.mjs server [deflate]
//     An echo server on 127.0.0.1:0; prints "port N". A text message
//     "close:CODE:REASON" makes it close with that code and reason.
//   node ws_peer.mjs client URL [deflate] [server-closes]
//     Runs the scenario against an echo server at URL; prints "OK" with the
//     close code and reason, or the first mismatch, then exits. With
//     server-closes the server is asked to close (4002 "server").
//   node ws_peer.mjs vanish URL
//     Sends half a frame and drops the connection.
//   node ws_peer.mjs raw URL
//     Against a peer that writes back, as binary messages, the bytes of
//     each message it reads: sends the binary messages "hello" and 70000
//     bytes and the text message "text", checks each answer, then closes
//     (1000 "done"); prints "OK <close code>" or "FAIL ...".
//   node ws_peer.mjs stall HOST PORT
//     Opens a TCP connection, sends the first line of an upgrade request
//     and never the rest; prints "closed" when the other side drops it.
import { WebSocketServer, WebSocket } from 'ws';
import crypto from 'node:crypto';

const [mode, ...rest] = process.argv.slice(2);
const flags = new Set(rest);
const arg1 = mode === 'server' ? '' : rest[0];
const deflate = flags.has('deflate');
const perMessageDeflate = deflate ? { threshold: 0 } : false;
const MiB = 1024 * 1024;

if (mode === 'server') {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate, maxPayload: 64 * MiB });
  wss.on('connection', (ws, req) => {
    ws.on('message', (data, isBinary) => {
      if (!isBinary && data.toString().startsWith('close:')) {
        const [, code, reason] = data.toString().split(':');
        ws.close(Number(code), reason);
        return;
      }
      ws.send(data, { binary: isBinary });
    });
    ws.on('ping', (d) => console.log(`ping ${d.toString()}`));
    ws.on('close', (code, reason) => console.log(`closed ${code} ${reason.toString()} ext=${ws.extensions}`));
    ws.on('error', (e) => console.log(`error ${e.message}`));
  });
  wss.on('listening', () => console.log(`port ${wss.address().port}`));
} else if (mode === 'vanish') {
  const ws = new WebSocket(arg1, { perMessageDeflate: false });
  ws.on('open', () => {
    // A masked binary frame header announcing 100 bytes, then 10 of them.
    const head = Buffer.from([0x82, 0x80 | 100, 1, 2, 3, 4]);
    ws._socket.write(Buffer.concat([head, Buffer.alloc(10, 7)]), () => {
      ws._socket.destroy();
      console.log('OK');
    });
  });
  ws.on('error', (e) => console.log(`error ${e.message}`));
} else if (mode === 'raw') {
  const ws = new WebSocket(arg1, { perMessageDeflate: false });
  const fail = (m) => { console.log(`FAIL ${m}`); process.exit(1); };
  const got = [];
  let waiter = null;
  ws.on('message', (data, isBinary) => {
    got.push({ data: Buffer.from(data), isBinary });
    if (waiter) waiter();
  });
  const next = () => new Promise((res) => { if (got.length) res(got.shift()); else waiter = () => { waiter = null; res(got.shift()); }; });
  ws.on('error', (e) => fail(`error ${e.message}`));
  ws.on('open', async () => {
    const big = crypto.randomBytes(70000);
    for (const [payload, binary] of [[Buffer.from('hello'), true], [big, true], [Buffer.from('text'), false]]) {
      ws.send(payload, { binary });
      const m = await next();
      if (!m.isBinary) fail('answer not binary');
      if (!m.data.equals(payload)) fail(`payload of ${payload.length} bytes differs`);
    }
    ws.once('close', (code) => { console.log(`OK ${code}`); process.exit(0); });
    ws.close(1000, 'done');
  });
} else if (mode === 'stall') {
  const net = await import('node:net');
  const sock = net.connect(Number(rest[1]), rest[0], () => sock.write('GET / HTTP/1.1\r\n'));
  sock.on('data', () => {});
  sock.on('close', () => { console.log('closed'); process.exit(0); });
  sock.on('error', () => {});
} else if (mode === 'client') {
  const ws = new WebSocket(arg1, { perMessageDeflate, maxPayload: 64 * MiB });
  const fail = (m) => { console.log(`FAIL ${m}`); process.exit(1); };
  const queue = [];
  let waiter = null;
  ws.on('message', (data, isBinary) => {
    const m = { data, isBinary };
    if (waiter) { const w = waiter; waiter = null; w(m); } else queue.push(m);
  });
  const next = () => new Promise((res) => { if (queue.length) res(queue.shift()); else waiter = res; });
  ws.on('error', (e) => fail(`error ${e.message}`));
  ws.on('open', async () => {
    if (deflate && !String(ws.extensions).includes('permessage-deflate')) fail(`no deflate: ${ws.extensions}`);
    const sizes = [0, 1, 125, 126, 65535, 65536, MiB, 8 * MiB];
    for (const n of sizes) {
      for (const binary of [true, false]) {
        const payload = binary ? crypto.randomBytes(n) : Buffer.from('é'.repeat(Math.floor(n / 2)) + 'x'.repeat(n % 2));
        ws.send(payload, { binary });
        const got = await next();
        if (got.isBinary !== binary) fail(`size ${n}: binary flag ${got.isBinary}`);
        if (!Buffer.from(got.data).equals(payload)) fail(`size ${n} binary=${binary}: payload differs`);
      }
    }
    // A fragmented message: three frames.
    ws.send('frag', { fin: false });
    ws.send('men', { fin: false });
    ws.send('ted', { fin: true });
    const frag = await next();
    if (frag.data.toString() !== 'fragmented') fail(`fragmented: ${frag.data.toString()}`);
    // Ping with payload: the server answers with the same payload.
    const pong = new Promise((res) => ws.once('pong', (d) => res(d.toString())));
    ws.ping('hi there');
    if ((await pong) !== 'hi there') fail('pong payload');
    const closed = new Promise((res) => ws.once('close', (code, reason) => res(`${code} ${reason}`)));
    if (flags.has('server-closes')) {
      ws.send('close:4002:server');
    } else {
      ws.close(4000, 'client done');
    }
    const how = await closed;
    console.log(`OK ${how} ext=${ws.extensions}`);
    process.exit(0);
  });
}
