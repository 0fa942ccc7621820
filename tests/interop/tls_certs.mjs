// Peer TLS certificates read and made by independent packages: @peculiar/x509
// (with the reflect-metadata polyfill it needs)
// and pkijs (with asn1js) for X.509, @noble/curves for the identity
// signatures, the protocol's JavaScript key and peer-id packages for peer ids.
//   node tls_certs.mjs read   <- "<certificate DER hex>" per line
//     -> "<cn> <notBefore ms> <notAfter ms> <self-signature 0/1> <identity signature 0/1>
//         <critical 0/1> <identity key hex> <SubjectPublicKeyInfo hex>"
//        after checking that both packages read the same name, times, key and extension.
//   node tls_certs.mjs make <count>
//     -> "<kind> <identity key hex> <peer id or -> <certificate DER hex>" per certificate, kinds:
//        secp256k1 (a valid certificate), ed25519 (an identity of another scheme, the
//        JavaScript default), badsig (a secp256k1 identity signing other bytes)
// The extension (1.3.6.1.4.1.53594.1.1) holds SEQUENCE { OCTET STRING identity key
// (protobuf), OCTET STRING signature over "libp2p-tls-handshake:" || SubjectPublicKeyInfo }.
import 'reflect-metadata';
import { webcrypto } from 'node:crypto';
import * as x509 from '@peculiar/x509';
import * as pkijs from 'pkijs';
import * as asn1js from 'asn1js';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { publicKeyFromProtobuf } from '@libp2p/crypto/keys';
import { peerIdFromPublicKey } from '@libp2p/peer-id';
import { readStdin } from './stdin.mjs';

x509.cryptoProvider.set(webcrypto);
pkijs.setEngine('node', new pkijs.CryptoEngine({ name: 'node', crypto: webcrypto }));

const OID = '1.3.6.1.4.1.53594.1.1';
const PREFIX = new TextEncoder().encode('libp2p-tls-handshake:');
const toHex = (b) => Buffer.from(b).toString('hex');
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const concat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));
const same = (a, b) => Buffer.from(a).equals(Buffer.from(b));
const fail = (msg) => {
  throw new Error(msg);
};

// The two OCTET STRINGs of the extension value, read with asn1js.
function signedKey(value) {
  const parsed = asn1js.fromBER(value);
  if (parsed.offset === -1 || !(parsed.result instanceof asn1js.Sequence)) fail('extension is not a SEQUENCE');
  const items = parsed.result.valueBlock.value;
  if (items.length !== 2 || !items.every((i) => i instanceof asn1js.OctetString)) fail('not two OCTET STRINGs');
  return { key: items[0].valueBlock.valueHexView, sig: items[1].valueBlock.valueHexView };
}

// Protobuf key form: 08 <type> 12 <length> <data>.
function identityOf(proto) {
  if (proto.length < 4 || proto[0] !== 0x08 || proto[2] !== 0x12 || proto[3] !== proto.length - 4) fail('key form');
  return { type: proto[1], data: proto.subarray(4) };
}

async function readOne(der) {
  const a = new x509.X509Certificate(der);
  const ext = a.getExtension(OID) ?? fail('no extension (x509)');
  const spkiA = new Uint8Array(a.publicKey.rawData);
  const selfSigned = await a.verify({ signatureOnly: true });

  const asn = asn1js.fromBER(der);
  if (asn.offset === -1) fail('pkijs: not BER');
  const b = new pkijs.Certificate({ schema: asn.result });
  const extB = (b.extensions ?? []).find((e) => e.extnID === OID) ?? fail('no extension (pkijs)');
  const spkiB = new Uint8Array(b.subjectPublicKeyInfo.toSchema().toBER());
  const cnB = b.subject.typesAndValues.find((t) => t.type === '2.5.4.3')?.value.valueBlock.value;
  const cnA = a.subjectName.getField('CN')[0];
  if (!same(spkiA, spkiB)) fail('SubjectPublicKeyInfo differs');
  if (!same(new Uint8Array(ext.value), extB.extnValue.valueBlock.valueHexView)) fail('extension differs');
  if (cnA !== cnB || a.issuer !== a.subject) fail('names differ');
  if (a.notBefore.getTime() !== b.notBefore.value.getTime() || a.notAfter.getTime() !== b.notAfter.value.getTime())
    fail('times differ');
  if (b.version !== 2) fail('not v3');

  const { key, sig } = signedKey(new Uint8Array(ext.value));
  const id = identityOf(key);
  const identityOk =
    id.type === 2 && secp256k1.verify(sig, concat(PREFIX, spkiA), id.data, { prehash: true, format: 'der' });
  return [cnA, a.notBefore.getTime(), a.notAfter.getTime(), selfSigned ? 1 : 0, identityOk ? 1 : 0,
    ext.critical ? 1 : 0, toHex(key), toHex(spkiA)].join(' ');
}

async function makeOne(kind, index) {
  const alg = { name: 'ECDSA', namedCurve: 'P-256', hash: 'SHA-256' };
  const keys = await webcrypto.subtle.generateKey(alg, true, ['sign', 'verify']);
  const spki = new Uint8Array(await webcrypto.subtle.exportKey('spki', keys.publicKey));
  const message = concat(PREFIX, spki);
  let proto, sig, peerId = '-';
  if (kind === 'ed25519') {
    const sk = ed25519.utils.randomSecretKey();
    proto = concat([0x08, 0x01, 0x12, 0x20], ed25519.getPublicKey(sk));
    sig = ed25519.sign(message, sk);
  } else {
    const sk = secp256k1.utils.randomSecretKey();
    proto = concat([0x08, 0x02, 0x12, 0x21], secp256k1.getPublicKey(sk, true));
    const signed = kind === 'badsig' ? concat(PREFIX, spki.subarray(1)) : message;
    sig = secp256k1.sign(signed, sk, { prehash: true, format: 'der' });
    peerId = peerIdFromPublicKey(publicKeyFromProtobuf(proto)).toString();
  }
  const value = new asn1js.Sequence({
    value: [new asn1js.OctetString({ valueHex: proto }), new asn1js.OctetString({ valueHex: sig })],
  }).toBER();
  const cert = await x509.X509CertificateGenerator.createSelfSigned({
    serialNumber: (index + 1).toString(16).padStart(2, '0'),
    name: `CN=${peerId === '-' ? 'ed25519' : peerId}`,
    notBefore: new Date('2000-01-01T00:00:00Z'),
    notAfter: new Date('2100-01-01T00:00:00Z'),
    signingAlgorithm: alg,
    keys,
    extensions: [new x509.Extension(OID, false, value)],
  });
  return `${kind} ${toHex(proto)} ${peerId} ${toHex(new Uint8Array(cert.rawData))}`;
}

const [command, arg] = process.argv.slice(2);
if (command === 'read') {
  for (const line of readStdin('utf8').split('\n').filter((l) => l.length > 0))
    console.log(await readOne(fromHex(line)));
} else if (command === 'make') {
  const kinds = ['secp256k1', 'ed25519', 'badsig'];
  for (let i = 0; i < Number(arg); i++) console.log(await makeOne(kinds[i % kinds.length], i));
} else {
  fail(`unknown command ${command}`);
}
