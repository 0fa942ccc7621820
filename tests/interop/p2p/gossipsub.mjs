// Scenario "gossipsub" of p2p_peer.mjs: the protocol's own node (TCP, Noise,
// mplex, identify) with its gossipsub router, unsigned messages only
// (StrictNoSign), a 200 ms heartbeat so that meshes form quickly.
//   -> {"event":"message","topic":...,"data":"<hex>"}
// Commands on standard input, one JSON object a line:
//   {"subscribe": "<topic>"}                -> {"event":"subscribed","topic":...}
//   {"publish": "<topic>", "data": "<hex>"} -> {"event":"published","recipients":n}
//   {"mesh": "<topic>"}                     -> {"event":"mesh","peers":[...]}
import { createLibp2p } from 'libp2p';
import { tcp } from '@libp2p/tcp';
import { noise } from '@libp2p/noise';
import { mplex } from '@libp2p/mplex';
import { identify } from '@libp2p/identify';
import { gossipsub } from '@libp2p/gossipsub';
import readline from 'node:readline';

const hex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from(h ?? '', 'hex'));

export async function gossipsubScenario({ privateKey, deadlineMs, emit }) {
  const node = await createLibp2p({
    privateKey,
    nodeInfo: { userAgent: 'js-gossipsub-peer/1.0' },
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [mplex()],
    services: {
      identify: identify({ timeout: deadlineMs }),
      pubsub: gossipsub({
        globalSignaturePolicy: 'StrictNoSign',
        heartbeatInterval: 200,
        allowPublishToZeroTopicPeers: true,
        emitSelf: false,
      }),
    },
    connectionManager: { inboundUpgradeTimeout: deadlineMs },
  });
  const pubsub = node.services.pubsub;
  pubsub.addEventListener('message', (evt) => {
    emit({ event: 'message', topic: evt.detail.topic, data: hex(evt.detail.data) });
  });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    try {
      const cmd = JSON.parse(line);
      if (cmd.subscribe) {
        pubsub.subscribe(cmd.subscribe);
        emit({ event: 'subscribed', topic: cmd.subscribe });
      } else if (cmd.publish) {
        const r = await pubsub.publish(cmd.publish, fromHex(cmd.data));
        emit({ event: 'published', recipients: r.recipients.length });
      } else if (cmd.mesh) {
        emit({ event: 'mesh', peers: pubsub.getMeshPeers(cmd.mesh).map((p) => p.toString()) });
      }
    } catch (err) {
      emit({ event: 'error', message: err.message });
    }
  });
  lines.on('close', () => node.stop().finally(() => process.exit(0)));
  return node;
}
