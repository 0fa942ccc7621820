// A DNS server for the resolver tests, on node:dgram with dns-packet. One
// process per test:
//   node dns_server.mjs '<zones>'
// <zones> is a JSON array; each zone gets its own UDP socket on 127.0.0.1:0
// (on [::1]:0 when the zone has "ip6": true). The first line printed is
// {"ports": [...]}, one port per zone; then one JSON line per query:
//   {"event":"query","server":i,"name":...,"type":...,"bytesEqual":bool}
// where bytesEqual tells whether the query's bytes equal dns-packet's
// encoding of the same standard query (its id, recursion desired, one
// question of class IN).
//
// A zone: {"ip6"?: bool, "silent"?: bool, "names": {<name>: <entry>}}.
// An entry: {"A"?: [...], "AAAA"?: [...], "TXT"?: [[strings]...],
//            "CNAME"?: <target>, "mode"?: ..., "size"?: n}
// Answers: the CNAME first when there is one, then the records of the
// asked type (owner: the asked name, TTL 60). A name missing from the zone
// gets NXDOMAIN with no answers. Modes:
//   compress  every owner name is a pointer to the question's name
//   pad       zero bytes after the answers up to "size" bytes in all
//   truncate  the reply cut two bytes short (inside its last record)
//   a5        one A record whose data is 5 bytes
//   reserved  one answer whose owner name starts with the byte 0x40
//   spoof     before the real answer: a valid-looking answer (6.6.6.6)
//             from another socket, then from this one an answer with
//             another id (6.6.6.7) and one for another question (6.6.6.8)
//   silent    no answer at all
import dgram from 'node:dgram';
import dns from 'dns-packet';

const zones = JSON.parse(process.argv[2] ?? '[]');
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
setTimeout(() => process.exit(3), Number(process.env.DNS_SERVER_DEADLINE_MS ?? 60000));
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

const header = (id, flags, qd, an) => {
  const b = Buffer.alloc(12);
  b.writeUInt16BE(id, 0);
  b.writeUInt16BE(flags, 2);
  b.writeUInt16BE(qd, 4);
  b.writeUInt16BE(an, 6);
  return b;
};
const RESPONSE = 0x8000 | dns.RECURSION_DESIRED | dns.RECURSION_AVAILABLE;

// The records answering (name, type) from the entry.
function answersFor(name, type, entry) {
  const out = [];
  if (entry.CNAME) out.push({ type: 'CNAME', name, ttl: 60, class: 'IN', data: entry.CNAME });
  for (const data of entry[type] ?? []) out.push({ type, name, ttl: 60, class: 'IN', data });
  return out;
}

// The reply built by hand: header, the question as asked, then each
// record with its owner name either written out or as a pointer to byte 12.
function rawReply(id, q, records, ownerOf) {
  // The encoders fill a buffer given to them (question.encode returns its
  // argument, not the bytes).
  const question = Buffer.alloc(dns.question.encodingLength(q));
  dns.question.encode(q, question);
  const parts = [header(id, RESPONSE, 1, records.length), question];
  for (const r of records) {
    const full = Buffer.alloc(dns.answer.encodingLength(r));
    dns.answer.encode(r, full);
    parts.push(ownerOf(r), full.subarray(dns.name.encodingLength(r.name)));
  }
  return Buffer.concat(parts);
}

function replies(query, entry) {
  const q = query.questions[0];
  const id = query.id;
  if (!entry) return [dns.encode({ id, type: 'response', flags: RESPONSE | 3, questions: [q], answers: [] })];
  const answers = answersFor(q.name, q.type, entry);
  const plain = dns.encode({ id, type: 'response', flags: RESPONSE, questions: [q], answers });
  const pointer = () => Buffer.from([0xc0, 0x0c]);
  switch (entry.mode) {
    case 'silent':
      return [];
    case 'compress':
      return [rawReply(id, q, answers, pointer)];
    case 'pad':
      return [Buffer.concat([plain, Buffer.alloc(Math.max(0, entry.size - plain.length))])];
    case 'truncate':
      return [plain.subarray(0, plain.length - 2)];
    case 'a5': {
      const r = rawReply(id, q, [{ type: 'A', name: q.name, ttl: 60, class: 'IN', data: '1.2.3.4' }], pointer);
      // RDLENGTH 5 and one more byte of data.
      r.writeUInt16BE(5, r.length - 6);
      return [Buffer.concat([r, Buffer.from([9])])];
    }
    case 'reserved':
      return [rawReply(id, q, answers, () => Buffer.from([0x40, 0x00]))];
    case 'spoof': {
      const fake = (ip) => ({ type: 'A', name: q.name, ttl: 60, class: 'IN', data: ip });
      const otherQ = { ...q, name: 'x' + q.name };
      return [
        { from: 'other', bytes: dns.encode({ id, type: 'response', flags: RESPONSE, questions: [q], answers: [fake('6.6.6.6')] }) },
        dns.encode({ id: id ^ 1, type: 'response', flags: RESPONSE, questions: [q], answers: [fake('6.6.6.7')] }),
        dns.encode({ id, type: 'response', flags: RESPONSE, questions: [otherQ], answers: [fake('6.6.6.8')] }),
        plain,
      ];
    }
    default:
      return [plain];
  }
}

const other = dgram.createSocket('udp4');
await new Promise((res) => other.bind(0, '127.0.0.1', res));
const otherV6 = dgram.createSocket('udp6');
await new Promise((res) => otherV6.bind(0, '::1', res));

const ports = [];
for (const [i, zone] of zones.entries()) {
  const sock = dgram.createSocket(zone.ip6 ? 'udp6' : 'udp4');
  sock.on('message', (msg, rinfo) => {
    let query;
    try {
      query = dns.decode(msg);
    } catch (err) {
      emit({ event: 'error', server: i, message: err.message });
      return;
    }
    const q = query.questions[0] ?? {};
    const expected = dns.encode({
      id: query.id,
      type: 'query',
      flags: dns.RECURSION_DESIRED,
      questions: [{ type: q.type, name: q.name, class: 'IN' }],
    });
    emit({ event: 'query', server: i, name: q.name, type: q.type, bytesEqual: expected.equals(msg) });
    if (zone.silent) return;
    for (const r of replies(query, zone.names?.[q.name])) {
      if (r.from === 'other') (zone.ip6 ? otherV6 : other).send(r.bytes, rinfo.port, rinfo.address);
      else sock.send(r, rinfo.port, rinfo.address);
    }
  });
  await new Promise((res) => sock.bind(0, zone.ip6 ? '::1' : '127.0.0.1', res));
  ports.push(sock.address().port);
}
emit({ ports });
