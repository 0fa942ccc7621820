// Rendezvous message oracle for the C++ tests: protobufjs over the public
// rendezvous schema (proto2, every field optional, as peers of the protocol
// declare it) and over this server's paging cookie.
//   node rendezvous_oracle.mjs   (one JSON line a case on standard input)
// Each line is {"type": "Message"|"Cookie", "value": {...}}, with bytes as
// hex and 64-bit numbers as decimal strings; each answer line is the hex of
// protobufjs's encoding ("-" for none).
import protobuf from 'protobufjs';
import { readStdin } from './stdin.mjs';

const schema = `
syntax = "proto2";
message Message {
  enum MessageType {
    REGISTER = 0;
    REGISTER_RESPONSE = 1;
    UNREGISTER = 2;
    DISCOVER = 3;
    DISCOVER_RESPONSE = 4;
  }
  enum ResponseStatus {
    OK = 0;
    E_INVALID_NAMESPACE = 100;
    E_INVALID_SIGNED_PEER_RECORD = 101;
    E_INVALID_TTL = 102;
    E_INVALID_COOKIE = 103;
    E_NOT_AUTHORIZED = 200;
    E_INTERNAL_ERROR = 300;
    E_UNAVAILABLE = 400;
  }
  message Register {
    optional string ns = 1;
    optional bytes signedPeerRecord = 2;
    optional uint64 ttl = 3;
  }
  message RegisterResponse {
    optional ResponseStatus status = 1;
    optional string statusText = 2;
    optional uint64 ttl = 3;
  }
  message Unregister {
    optional string ns = 1;
  }
  message Discover {
    optional string ns = 1;
    optional uint64 limit = 2;
    optional bytes cookie = 3;
  }
  message DiscoverResponse {
    repeated Register registrations = 1;
    optional bytes cookie = 2;
    optional ResponseStatus status = 3;
    optional string statusText = 4;
  }
  optional MessageType type = 1;
  optional Register register = 2;
  optional RegisterResponse registerResponse = 3;
  optional Unregister unregister = 4;
  optional Discover discover = 5;
  optional DiscoverResponse discoverResponse = 6;
}
message Cookie {
  required uint64 offset = 1;
  optional string ns = 2;
}
`;

const root = protobuf.parse(schema).root;
const types = { Message: root.lookupType('Message'), Cookie: root.lookupType('Cookie') };
const bytes = (h) => Buffer.from(h, 'hex');

// Our JSON form (field names as the C++ records spell them) to the schema's.
function register(r) {
  const o = { ns: r.ns, signedPeerRecord: bytes(r.signedPeerRecord) };
  if (r.ttl !== undefined) o.ttl = r.ttl;
  return o;
}
function message(m) {
  const o = { type: m.msgType };
  if (m.register) o.register = register(m.register);
  if (m.registerResponse) {
    const r = m.registerResponse;
    o.registerResponse = { status: r.status };
    if (r.text !== undefined) o.registerResponse.statusText = r.text;
    if (r.ttl !== undefined) o.registerResponse.ttl = r.ttl;
  }
  if (m.unregister) o.unregister = { ns: m.unregister.ns };
  if (m.discover) {
    const d = m.discover;
    o.discover = {};
    if (d.ns !== undefined) o.discover.ns = d.ns;
    if (d.limit !== undefined) o.discover.limit = d.limit;
    if (d.cookie !== undefined) o.discover.cookie = bytes(d.cookie);
  }
  if (m.discoverResponse) {
    const d = m.discoverResponse;
    o.discoverResponse = { registrations: d.registrations.map(register), status: d.status };
    if (d.cookie !== undefined) o.discoverResponse.cookie = bytes(d.cookie);
    if (d.text !== undefined) o.discoverResponse.statusText = d.text;
  }
  return o;
}

const out = [];
for (const line of readStdin('utf8').split('\n')) {
  if (line.trim() === '') continue;
  const c = JSON.parse(line);
  const type = types[c.type];
  const value = c.type === 'Message' ? message(c.value) : c.value;
  out.push(Buffer.from(type.encode(type.fromObject(value)).finish()).toString('hex') || '-');
}
process.stdout.write(out.join('\n') + '\n');
