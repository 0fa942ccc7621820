// AutoNAT scenarios of p2p_peer.mjs ("autonat1", "autonat2"): a JS node on
// 127.0.0.1 with
//   --mode service    the protocol's own AutoNAT service (v1 or v2); it
//                     refuses private addresses, so on loopback it covers
//                     the refusal path
//   --mode scripted   a server written here with protobufjs over the
//                     node's streams that really dials back (the first
//                     requested address, on a new connection)
//   --ask <multiaddr/p2p/id> [--test <multiaddr>]
//                     a client asking that peer to test --test (default:
//                     this node's listen address); prints
//                     {"event":"verdict", ...}
// One JSON line per event.
import protobuf from 'protobufjs';
import Long from 'long';
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { autoNAT } from '@libp2p/autonat';
import { autoNATv2 } from '@libp2p/autonat-v2';
import { lpStream } from '@libp2p/utils';
import { multiaddr } from '@multiformats/multiaddr';

const V1 = protobuf.parse(`
syntax = "proto2";
message Message {
  enum MessageType { DIAL = 0; DIAL_RESPONSE = 1; }
  enum ResponseStatus { OK = 0; E_DIAL_ERROR = 100; E_DIAL_REFUSED = 101; E_BAD_REQUEST = 200; E_INTERNAL_ERROR = 300; }
  message PeerInfo { optional bytes id = 1; repeated bytes addrs = 2; }
  message Dial { optional PeerInfo peer = 1; }
  message DialResponse { optional ResponseStatus status = 1; optional string statusText = 2; optional bytes addr = 3; }
  optional MessageType type = 1;
  optional Dial dial = 2;
  optional DialResponse dialResponse = 3;
}`).root.lookupType('Message');
const v2root = protobuf.parse(`
syntax = "proto3";
message Message {
  oneof msg { DialRequest dialRequest = 1; DialResponse dialResponse = 2; DialDataRequest dialDataRequest = 3; DialDataResponse dialDataResponse = 4; }
}
message DialRequest { repeated bytes addrs = 1; fixed64 nonce = 2; }
message DialDataRequest { uint32 addrIdx = 1; uint64 numBytes = 2; }
message DialResponse { uint32 status = 1; uint32 addrIdx = 2; uint32 dialStatus = 3; }
message DialDataResponse { bytes data = 1; }
message DialBack { fixed64 nonce = 1; }
message DialBackResponse { uint32 status = 1; }`).root;
const V2 = v2root.lookupType('Message');
const DialBack = v2root.lookupType('DialBack');
const DialBackResponse = v2root.lookupType('DialBackResponse');

const V1_PROTO = '/libp2p/autonat/1.0.0';
const V2_REQUEST = '/libp2p/autonat/2/dial-request';
const V2_BACK = '/libp2p/autonat/2/dial-back';

const read = async (s, T, deadlineMs) => T.decode((await s.read({ signal: AbortSignal.timeout(deadlineMs) })).subarray());
const write = (s, T, obj) => s.write(T.encode(T.fromObject(obj)).finish());
const streamOf = (a) => (a && a.stream ? a.stream : a);

export async function autonatScenario({ version, privateKey, opt, emit, deadlineMs }) {
  const mode = opt('--mode') ?? 'scripted';
  const asking = opt('--ask');
  const services = { identify: identify() };
  if (!asking && mode === 'service') {
    if (version === 1) services.autonat = autoNAT();
    else services.autonat = autoNATv2();
  }
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services,
  });
  const signal = () => AbortSignal.timeout(deadlineMs);
  const own = () => node.getMultiaddrs()[0].decapsulateCode(421);
  // A new connection to the asker at `addr` (never the one it asked on).
  const dialBack = async (remote, addr) => node.dial(multiaddr(addr).encapsulate(`/p2p/${remote}`), { force: true, signal: signal() });

  if (!asking && mode === 'scripted' && version === 1) {
    await node.handle(V1_PROTO, async (arg, connection) => {
      const stream = streamOf(arg);
      const s = lpStream(stream);
      const req = await read(s, V1, deadlineMs);
      const addrs = req.dial?.peer?.addrs ?? [];
      let resp = { status: 100, statusText: 'no address' };
      for (const a of addrs) {
        try {
          const c = await dialBack(connection.remotePeer.toString(), a);
          resp = { status: 0, statusText: 'Ok', addr: c.remoteAddr.decapsulateCode(421).bytes };
          await c.close().catch(() => {});
          break;
        } catch (err) {
          resp = { status: 100, statusText: err.message };
        }
      }
      await write(s, V1, { type: 1, dialResponse: resp });
      emit({ event: 'served', status: resp.status });
      await stream.close().catch(() => {});
    });
  }
  if (!asking && mode === 'scripted' && version === 2) {
    await node.handle(V2_REQUEST, async (arg, connection) => {
      const stream = streamOf(arg);
      const s = lpStream(stream);
      const req = (await read(s, V2, deadlineMs)).dialRequest;
      const addr = req.addrs[0];
      let dialStatus = 100;
      try {
        const c = await dialBack(connection.remotePeer.toString(), addr);
        const b = lpStream(await c.newStream(V2_BACK, { signal: signal() }));
        await write(b, DialBack, { nonce: req.nonce });
        await b.read({ signal: signal() });
        dialStatus = 200;
        await c.close().catch(() => {});
      } catch {
        dialStatus = dialStatus === 100 ? 100 : 101;
      }
      await write(s, V2, { dialResponse: { status: 200, addrIdx: 0, dialStatus } });
      emit({ event: 'served', dialStatus });
      await stream.close().catch(() => {});
    });
  }
  // The dial-back side of a v2 asker: nonces seen, each answered.
  const noncesSeen = new Set();
  if (asking && version === 2) {
    await node.handle(V2_BACK, async (arg) => {
      const stream = streamOf(arg);
      const s = lpStream(stream);
      const back = await read(s, DialBack, deadlineMs);
      noncesSeen.add(Long.fromValue(back.nonce).toString());
      await s.write(new Uint8Array());
      await stream.close().catch(() => {});
    });
  }

  if (asking) {
    const target = multiaddr(asking);
    const test = multiaddr(opt('--test') ?? own().toString());
    setTimeout(async () => {
      try {
        const conn = await node.dial(target, { signal: signal() });
        if (version === 1) {
          const stream = await conn.newStream(V1_PROTO, { signal: signal() });
          const s = lpStream(stream);
          await write(s, V1, { type: 0, dial: { peer: { id: node.peerId.toMultihash().bytes, addrs: [test.bytes] } } });
          const r = (await read(s, V1, deadlineMs)).dialResponse ?? {};
          emit({ event: 'verdict', status: r.status ?? null, text: r.statusText ?? null,
            addr: r.addr ? multiaddr(r.addr).toString() : null });
          await stream.close().catch(() => {});
        } else {
          const nonce = Long.fromBits(0x12345678, 0x0badcafe, true);
          const stream = await conn.newStream(V2_REQUEST, { signal: signal() });
          const s = lpStream(stream);
          await write(s, V2, { dialRequest: { addrs: [test.bytes], nonce } });
          let m = await read(s, V2, deadlineMs);
          let dataSent = 0;
          if (m.dialDataRequest) {
            const want = Number(m.dialDataRequest.numBytes);
            while (dataSent < want) {
              await write(s, V2, { dialDataResponse: { data: new Uint8Array(1024) } });
              dataSent += 1024;
            }
            m = await read(s, V2, deadlineMs);
          }
          const r = m.dialResponse ?? {};
          emit({ event: 'verdict', status: r.status ?? 0, addrIdx: r.addrIdx ?? 0, dialStatus: r.dialStatus ?? 0,
            dataSent, dialedBack: noncesSeen.has(nonce.toString()) });
          await stream.close().catch(() => {});
        }
      } catch (err) {
        emit({ event: 'error', message: err.message });
      }
    }, 0);
  }
  return node;
}
