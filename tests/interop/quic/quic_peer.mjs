// A QUIC node of the public protocol's JavaScript implementation, for the
// QUIC transport tests: listens on 127.0.0.1 (UDP port chosen by the
// system), serves identify, ping and an echo protocol, prints its peer id
// and its address on one line each, and runs until it is stopped.
//   node quic_peer.mjs [--secp256k1] [dial <multiaddr> | echo <multiaddr> <text>]
// With --secp256k1 the node's identity key is secp256k1 (else Ed25519).
import '../promise_shims.mjs'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { createLibp2p } from 'libp2p'
import { multiaddr } from '@multiformats/multiaddr'
import { generateKeyPair } from '@libp2p/crypto/keys'

const args = process.argv.slice(2)
const secp = args[0] === '--secp256k1'
if (secp) args.shift()

const node = await createLibp2p({
  ...(secp ? { privateKey: await generateKeyPair('secp256k1') } : {}),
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

if (args[0] === 'dial') {
  try {
    await node.dial(multiaddr(args[1]))
    console.log('dial ok')
  } catch (e) {
    console.log('dial failed: ' + (e?.message ?? String(e)))
  }
} else if (args[0] === 'echo') {
  // One echo stream to the given node: prints what came back.
  try {
    const stream = await node.dialProtocol(multiaddr(args[1]), '/echo/1.0.0')
    const text = args[2]
    const back = []
    await Promise.all([
      stream.sink([new TextEncoder().encode(text)]),
      (async () => {
        for await (const chunk of stream.source) back.push(Buffer.from(chunk.subarray()))
      })()
    ])
    console.log('echo: ' + Buffer.concat(back).toString())
  } catch (e) {
    console.log('echo failed: ' + (e?.message ?? String(e)))
  }
}

process.on('SIGTERM', async () => {
  await node.stop()
  process.exit(0)
})
