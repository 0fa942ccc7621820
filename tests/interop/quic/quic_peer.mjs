// A QUIC node of the public protocol's JavaScript implementation, for the
// QUIC transport tests: listens on 127.0.0.1 (UDP port chosen by the
// system), serves identify, ping and an echo protocol, prints its peer id
// and its address on one line each, and runs until it is stopped.
//   node quic_peer.mjs [dial <multiaddr>]
import '../promise_shims.mjs'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { createLibp2p } from 'libp2p'
import { multiaddr } from '@multiformats/multiaddr'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  services: { identify: identify(), ping: ping() },
  connectionGater: { denyDialMultiaddr: (ma) => !ma.toString().startsWith('/ip4/127.0.0.1/') }
})

await node.handle('/echo/1.0.0', async ({ stream }) => {
  // Everything read goes back, then the stream half-closes.
  await stream.sink(stream.source)
})

console.log(node.peerId.toString())
console.log(node.getMultiaddrs()[0].toString())

if (process.argv[2] === 'dial') {
  try {
    await node.dial(multiaddr(process.argv[3]))
    console.log('dial ok')
  } catch (e) {
    console.log('dial failed: ' + (e?.message ?? String(e)))
  }
}

process.on('SIGTERM', async () => {
  await node.stop()
  process.exit(0)
})
