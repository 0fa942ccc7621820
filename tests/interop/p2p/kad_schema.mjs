// The public protocol's Kademlia message schema (with the REGISTER / GET_ADS
// extension records) in protobufjs, shared by the message oracle and the
// scripted DHT peers of the p2p scenarios.
import protobuf from 'protobufjs';

const schema = `
syntax = "proto2";
message Record {
  optional bytes key = 1;
  optional bytes value = 2;
  optional string timeReceived = 5;
}
message Ticket {
  optional bytes advertisement = 1;
  optional uint64 tInit = 2;
  optional uint64 tMod = 3;
  optional uint64 tWaitFor = 4;
  optional bytes signature = 5;
}
message RegisterMessage {
  enum RegistrationStatus { CONFIRMED = 0; WAIT = 1; REJECTED = 2; }
  optional bytes advertisement = 1;
  optional RegistrationStatus status = 2;
  optional Ticket ticket = 3;
}
message GetAdsMessage {
  repeated bytes advertisements = 1;
}
message Message {
  enum MessageType {
    PUT_VALUE = 0; GET_VALUE = 1; ADD_PROVIDER = 2; GET_PROVIDERS = 3; FIND_NODE = 4; PING = 5;
    REGISTER = 16; GET_ADS = 17;
  }
  enum ConnectionType { NOT_CONNECTED = 0; CONNECTED = 1; CAN_CONNECT = 2; CANNOT_CONNECT = 3; }
  enum ProviderStatus { ACCEPTED = 0; REJECTED = 1; }
  message Peer {
    optional bytes id = 1;
    repeated bytes addrs = 2;
    optional ConnectionType connection = 3;
  }
  optional MessageType type = 1;
  optional int32 clusterLevelRaw = 10;
  optional bytes key = 2;
  optional Record record = 3;
  repeated Peer closerPeers = 8;
  repeated Peer providerPeers = 9;
  optional ProviderStatus providerStatus = 11;
  optional RegisterMessage register = 21;
  optional GetAdsMessage getAds = 22;
}`;
export const KadMessage = protobuf.parse(schema).root.lookupType('Message');
export const KadProtocol = '/ipfs/kad/1.0.0';
export const FIND_NODE = 4;
export const PING = 5;
