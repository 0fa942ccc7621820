// The public circuit-relay v1 and v2 message schemas in protobufjs, shared
// by the message oracle and the scripted relay peers of the p2p scenarios.
import protobuf from 'protobufjs';

const schema = `
syntax = "proto2";
message HopMessage {
  enum Type { RESERVE = 0; CONNECT = 1; STATUS = 2; }
  optional Type type = 1;
  optional Peer peer = 2;
  optional Reservation reservation = 3;
  optional Limit limit = 4;
  optional Status status = 5;
}
message StopMessage {
  enum Type { CONNECT = 0; STATUS = 1; }
  optional Type type = 1;
  optional Peer peer = 2;
  optional Limit limit = 3;
  optional Status status = 4;
}
message Peer { optional bytes id = 1; repeated bytes addrs = 2; }
message Reservation { optional uint64 expire = 1; repeated bytes addrs = 2; optional bytes voucher = 3; }
message Limit { optional uint32 duration = 1; optional uint64 data = 2; }
enum Status {
  UNUSED = 0; OK = 100; RESERVATION_REFUSED = 200; RESOURCE_LIMIT_EXCEEDED = 201; PERMISSION_DENIED = 202;
  CONNECTION_FAILED = 203; NO_RESERVATION = 204; MALFORMED_MESSAGE = 400; UNEXPECTED_MESSAGE = 401;
}
message ReservationVoucher { optional bytes relay = 1; optional bytes peer = 2; optional uint64 expiration = 3; }
message CircuitRelay {
  enum Status {
    SUCCESS = 100; HOP_SRC_ADDR_TOO_LONG = 220; HOP_DST_ADDR_TOO_LONG = 221; HOP_SRC_MULTIADDR_INVALID = 250;
    HOP_DST_MULTIADDR_INVALID = 251; HOP_NO_CONN_TO_DST = 260; HOP_CANT_DIAL_DST = 261;
    HOP_CANT_OPEN_DST_STREAM = 262; HOP_CANT_SPEAK_RELAY = 270; HOP_CANT_RELAY_TO_SELF = 280;
    STOP_SRC_ADDR_TOO_LONG = 320; STOP_DST_ADDR_TOO_LONG = 321; STOP_SRC_MULTIADDR_INVALID = 350;
    STOP_DST_MULTIADDR_INVALID = 351; STOP_RELAY_REFUSED = 390; MALFORMED_MESSAGE = 400;
  }
  enum Type { HOP = 1; STOP = 2; STATUS = 3; CAN_HOP = 4; }
  message Peer { required bytes id = 1; repeated bytes addrs = 2; }
  optional Type type = 1;
  optional Peer srcPeer = 2;
  optional Peer dstPeer = 3;
  optional Status code = 4;
}
`;

const root = protobuf.parse(schema).root;
export const HopMessage = root.lookupType('HopMessage');
export const StopMessage = root.lookupType('StopMessage');
export const ReservationVoucher = root.lookupType('ReservationVoucher');
export const CircuitRelay = root.lookupType('CircuitRelay');
export const RelayV1Codec = '/libp2p/circuit/relay/0.1.0';
export const RelayV2StopCodec = '/libp2p/circuit/relay/0.2.0/stop';
