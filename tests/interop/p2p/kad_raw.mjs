// The `kad-raw` scenario: the public protocol's JavaScript node (TCP,
// Noise, mplex, identify) answering "/ipfs/kad/1.0.0" streams with
// protobufjs messages chosen by --mode:
//   stall      reads requests and never answers
//   oversize   announces a reply of 4,194,305 bytes and sends a few of them
//   exact      a FIND_NODE reply of exactly 4,194,304 bytes
//   wrongtype  a PING reply to every request
//   garbage    a reply that does not decode (field number 0)
//   close      a FIND_NODE reply, then the stream is reset
//   echo       a FIND_NODE reply (no closer peers) to each request, stream kept
// First line: {"peerId":...,"addrs":[...]}.
// -> {"event":"request","type":n,"bytes":n} for each request read
// With --target <multiaddr>/p2p/<id> the node is a scripted client of that
// DHT server instead, one stream misuse per --mode, reported once done:
//   silent     opens the protocol, sends nothing and waits for the server to
//              end the stream -> {"event":"ended","bytes":n,"ms":n}
//   oversize   a PING of exactly 4,194,304 bytes on one stream (its echo read
//              back), then a size prefix of 4,194,305 on another
//              -> {"event":"oversize","exactReply":n,"overBytes":n,"overEnded":true}
//   flood      --count n distinct keys: ADD_PROVIDER for each on one stream,
//              then PUT_VALUE for each on another, pipelined; a stream the
//              server resets is reopened up to three times
//              -> {"event":"flooded","providersSent":n,"providersError":text|null,"providersMs":n,
//                  "putsSent":n,"putsStored":n,"putResets":n,"ms":n}
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { lpStream } from '@libp2p/utils';
import { multiaddr } from '@multiformats/multiaddr';
import { KadMessage, KadProtocol, FIND_NODE, PING } from './kad_schema.mjs';

const MaxMsg = 4194304;
const encode = (m) => KadMessage.encode(KadMessage.create(m)).finish();

async function serve(stream, mode, emit) {
  const s = lpStream(stream, { maxDataLength: MaxMsg });
  for (;;) {
    let req;
    try {
      req = (await s.read()).subarray();
    } catch {
      return;
    }
    const msg = KadMessage.decode(req);
    emit({ event: 'request', type: msg.type ?? null, bytes: req.length });
    switch (mode) {
      case 'stall':
        break;
      case 'oversize': {
        const prefix = Buffer.from([0x81, 0x80, 0x80, 0x02]); // 4,194,305 as LEB128
        stream.send(Buffer.concat([prefix, Buffer.alloc(16, 7)]));
        break;
      }
      case 'exact': {
        // 08 04 12 <4-byte varint> key: 7 bytes of overhead.
        const body = encode({ type: FIND_NODE, key: Buffer.alloc(MaxMsg - 7, 0xab) });
        if (body.length !== MaxMsg) throw new Error(`exact reply is ${body.length} bytes`);
        await s.write(body);
        break;
      }
      case 'wrongtype':
        await s.write(encode({ type: PING }));
        break;
      case 'garbage':
        await s.write(Buffer.from([0x00, 0x01, 0x02]));
        break;
      case 'close':
        await s.write(encode({ type: FIND_NODE }));
        await new Promise((r) => setTimeout(r, 50));
        stream.abort(new Error('closed by the scripted peer'));
        return;
      default:
        await s.write(encode({ type: FIND_NODE }));
    }
  }
}

const PUT_VALUE = 0;
const ADD_PROVIDER = 2;

// Reads a stream to its end (or reset): the bytes that came.
async function drain(stream) {
  let bytes = 0;
  try {
    for await (const chunk of stream) bytes += chunk.byteLength ?? chunk.length;
  } catch {
    // a reset ends it too
  }
  return bytes;
}

const keyOf = (prefix, n) => Buffer.from(`${prefix}${n.toString().padStart(8, '0')}`);

async function flood(node, target, count, deadlineMs) {
  const open = () => node.dialProtocol(target, KadProtocol, { signal: AbortSignal.timeout(deadlineMs) });
  const self = {
    id: node.peerId.toMultihash().bytes,
    addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).bytes),
  };
  // Providers: never answered, so the stream is written through and closed.
  const t0 = Date.now();
  const providers = await open();
  const lp = lpStream(providers, { maxDataLength: MaxMsg });
  let providersSent = 0;
  let providersError = null;
  try {
    for (; providersSent < count; providersSent++) {
      await lp.write(encode({ type: ADD_PROVIDER, key: keyOf('/prov/', providersSent), providerPeers: [self] }));
    }
    await providers.close();
  } catch (err) {
    providersError = err.message;
  }
  const providersMs = Date.now() - t0;
  // Values: each stored one is echoed; at the server's cap the stream is reset.
  let putsSent = 0;
  let putsStored = 0;
  let putResets = 0;
  while (putsSent < count && putResets <= 3) {
    const stream = await open();
    const s = lpStream(stream, { maxDataLength: MaxMsg });
    const replies = (async () => {
      try {
        for (;;) {
          await s.read();
          putsStored++;
        }
      } catch {
        // the end or a reset
      }
    })();
    let reset = false;
    const before = putsSent;
    const storedBefore = putsStored;
    try {
      for (; putsSent < count; putsSent++) {
        const key = keyOf('/svp/flood/', putsSent);
        await s.write(encode({ type: PUT_VALUE, key, record: { key, value: Buffer.alloc(32, putsSent & 0xff) } }));
      }
      await stream.close();
    } catch {
      reset = true;
    }
    await replies;
    // Fewer echoes than writes: the server cut the stream short.
    if (reset || putsStored - storedBefore < putsSent - before) putResets++;
    else break;
  }
  return { providersSent, providersError, providersMs, putsSent, putsStored, putResets, ms: Date.now() - t0 };
}

async function client(node, mode, targetText, args, emit, deadlineMs) {
  const addr = multiaddr(targetText);
  const target = (await node.dial(addr, { signal: AbortSignal.timeout(deadlineMs) })).remotePeer;
  const open = () => node.dialProtocol(target, KadProtocol, { signal: AbortSignal.timeout(deadlineMs) });
  if (mode === 'silent') {
    const started = Date.now();
    const bytes = await drain(await open());
    emit({ event: 'ended', bytes, ms: Date.now() - started });
  } else if (mode === 'oversize') {
    const exact = await open();
    const s = lpStream(exact, { maxDataLength: MaxMsg });
    // 08 05 12 <4-byte varint> key: 7 bytes of overhead.
    const body = encode({ type: PING, key: Buffer.alloc(MaxMsg - 7, 0xcd) });
    if (body.length !== MaxMsg) throw new Error(`exact message is ${body.length} bytes`);
    await s.write(body);
    const reply = (await s.read()).subarray();
    await exact.close();
    const over = await open();
    over.send(Buffer.concat([Buffer.from([0x81, 0x80, 0x80, 0x02]), Buffer.alloc(16, 7)]));
    const overBytes = await drain(over);
    emit({ event: 'oversize', exactReply: reply.length, overBytes, overEnded: true });
  } else if (mode === 'flood') {
    const c = args.indexOf('--count');
    const count = c < 0 ? 1000 : Number(args[c + 1]);
    emit({ event: 'flooded', ...(await flood(node, target, count, deadlineMs)) });
  } else {
    throw new Error(`unknown client mode ${mode}`);
  }
}

export default async function kadRawScenario({ args, emit, deadlineMs, privateKey }) {
  const i = args.indexOf('--mode');
  const mode = i < 0 ? 'echo' : args[i + 1];
  const t = args.indexOf('--target');
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: { identify: identify({ timeout: deadlineMs }) },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  const info = { peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()) };
  if (t >= 0) {
    emit(info);
    await client(node, mode, args[t + 1], args, emit, deadlineMs).catch((err) => emit({ event: 'error', message: err.message }));
    await new Promise(() => {});
  }
  await node.handle(KadProtocol, (stream) => serve(stream, mode, emit).catch((err) => emit({ event: 'error', message: err.message })), {
    maxInboundStreams: 64,
  });
  emit(info);
  // The first line is this scenario's own; the caller's never comes.
  await new Promise(() => {});
}
