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
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { lpStream } from '@libp2p/utils';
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

export default async function kadRawScenario({ args, emit, deadlineMs, privateKey }) {
  const i = args.indexOf('--mode');
  const mode = i < 0 ? 'echo' : args[i + 1];
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: { identify: identify({ timeout: deadlineMs }) },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  await node.handle(KadProtocol, (stream) => serve(stream, mode, emit).catch((err) => emit({ event: 'error', message: err.message })), {
    maxInboundStreams: 64,
  });
  emit({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()) });
  // The first line is this scenario's own; the caller's never comes.
  await new Promise(() => {});
}
