// AutoNAT v1 and v2 messages: the reader's rules on hand-made bytes (one
// input, one outcome a row) and the encodings the protocol's examples fix.

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "zeze2r/protocols/connectivity/autonat/types.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/types.hpp"

using namespace zeze2r;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Exercises both codecs directly, with no network: hex goes through decode and is compared as
// values or error texts, and built messages go through encode and are compared as hex. The decode
// tests separate what is fatal (broken framing, a bad field number, a bad single address or text)
// from what is dropped (unknown enum values, bad entries in an address list). The last test maps
// v2 answers to a reachability verdict.
MultiAddress ma(std::string_view s) { return MultiAddress::init(s).value(); }

// Joins in list order, so a comparison also checks the order; an empty list gives "@[]".
std::string addrsText(const std::vector<MultiAddress>& addrs) {
  std::string s = "@[";
  for (size_t i = 0; i < addrs.size(); ++i) s += (i ? ", " : "") + toString(addrs[i]);
  return s + "]";
}

namespace v1 = zeze2r::autonat;
namespace v2 = zeze2r::autonatv2;

// Both prefixes end in a space, because the reader's own message is appended directly. An error
// found in a nested record carries the prefix once, as the rows below show.
const std::string kV1Err = "failed to decode AutonatMsg from protobuf bytes. ";
const std::string kV2Err = "failed to decode AutonatV2Msg from protobuf bytes. ";

// Keeps only the message of an error; a row that also cares about the error kind compares the
// whole PbDecodeError instead.
std::string v1Outcome(const std::string& hex) {
  auto r = v1::AutonatMsg::decode(fromHex(hex));
  return r ? "ok" : r.error().message;
}

TEST(AutonatMessages, V1Encodings) {
  v1::AutonatMsg ok;
  ok.msgType = v1::MsgType::DialResponse;
  ok.response = v1::AutonatDialResponse{v1::ResponseStatus::Ok, std::string("Ok"), ma("/ip4/1.2.3.4/tcp/4001")};
  // 08 01 is the message type, 1a 10 opens a response of 16 bytes: status 0 written out (08 00),
  // the text "Ok", then an 8-byte address whose last two bytes, 0f a1, are port 4001.
  EXPECT_EQ(toHex(v1::encode(ok)), "08011a10080012024f6b1a080401020304060fa1");
  auto back = v1::AutonatMsg::decode(fromHex("08011a10080012024f6b1a080401020304060fa1"));
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value(), ok);

  v1::AutonatMsg refusal;
  refusal.msgType = v1::MsgType::DialResponse;
  refusal.response = v1::AutonatDialResponse{v1::ResponseStatus::BadRequest, std::string("Missing Dial"), {}};
  // 08 01 1a 11 08 c8 01 12 0c and the 12 bytes of the text: 21 bytes.
  EXPECT_EQ(toHex(v1::encode(refusal)), "08011a1108c801120c4d697373696e67204469616c");
  EXPECT_EQ(v1::encode(refusal).size(), 21u);

  // Present but empty embedded records are written with length 0.
  v1::AutonatMsg emptyDial;
  // Outer tag and length 12 02, inner 0a 00: the empty peer info takes two bytes, so its presence
  // survives the encoding.
  emptyDial.dial = v1::AutonatDial{v1::AutonatPeerInfo{}};
  EXPECT_EQ(toHex(v1::encode(emptyDial)), "12020a00");
}

TEST(AutonatMessages, V1DecodeRules) {
  // One input, one outcome.
  EXPECT_EQ(v1Outcome(""), "ok");
  // The varint e0 c2 09 is 156000, which is 19500 * 8 + 0: field 19500 with wire type 0. It lies
  // in the range 19000 to 19999 that protobuf reserves, so it is an error and not an unknown field
  // to skip.
  EXPECT_EQ(v1Outcome("e0c20900"), kV1Err + "Invalid field number: 19500");
  // A dial response whose address is no multiaddress.
  EXPECT_EQ(v1::AutonatMsg::decode(fromHex("1a041a02ffff")).error(),
            (PbDecodeError{PbDecodeErrorKind::InvalidField, kV1Err + "Invalid MultiAddress"}));
  EXPECT_EQ(v1Outcome("1a04e0c20900"), kV1Err + "Invalid field number: 19500");
  EXPECT_EQ(v1Outcome("12060a04e0c20900"), kV1Err + "Invalid field number: 19500");  // two levels down
  EXPECT_EQ(v1Outcome("1a061a0401020304"), kV1Err + "Invalid MultiAddress");
  EXPECT_EQ(v1Outcome("1a041202ff00"), kV1Err + "String not valid UTF-8");
  // The record claims 5 bytes and none follow.
  EXPECT_EQ(v1Outcome("1a05"), kV1Err + "Missing bytes: 5");
  EXPECT_EQ(v1Outcome("0a0100"), "ok");  // msgType with wire type 2: skipped

  auto decoded = [](const std::string& hex) { return v1::AutonatMsg::decode(fromHex(hex)).value(); };
  EXPECT_FALSE(decoded("0805").msgType);
  // The unknown value 5 is dropped and the later 0 is kept, so a bad value does not block a good
  // one after it.
  EXPECT_EQ(decoded("08050800").msgType, v1::MsgType::Dial);
  EXPECT_FALSE(decoded("0a0100").msgType);
  // Status 102 is no member: dropped, the text kept.
  auto r102 = decoded("1a05086612014b");
  ASSERT_TRUE(r102.response);
  EXPECT_FALSE(r102.response->status);
  EXPECT_EQ(r102.response->text, "K");
  // An empty response is present with nothing in it.
  auto empty = decoded("1a00");
  ASSERT_TRUE(empty.response);
  EXPECT_EQ(*empty.response, v1::AutonatDialResponse{});
  // The same bad bytes as an addrs entry are dropped, the others kept.
  auto dropped = decoded("120f0a0d1204010203041205047f000001");
  ASSERT_TRUE(dropped.dial && dropped.dial->peerInfo);
  EXPECT_EQ(addrsText(dropped.dial->peerInfo->addrs), "@[/ip4/127.0.0.1]");
  // Two dial fields merge: one address, then two, in order.
  auto merged = decoded("12090a071205040a00000112100a0e1205040a0000021205040a000003");
  ASSERT_TRUE(merged.dial && merged.dial->peerInfo);
  EXPECT_EQ(addrsText(merged.dial->peerInfo->addrs), "@[/ip4/10.0.0.1, /ip4/10.0.0.2, /ip4/10.0.0.3]");
}

TEST(AutonatMessages, V2Encodings) {
  const auto request = v2::AutonatV2Msg::of(v2::DialRequest{{ma("/ip4/127.0.0.1/tcp/4001")}, 1});
  // The nonce is a fixed 64-bit field, tag 11 and eight bytes with the lowest first. With the 10
  // bytes of the address entry that makes the 19 (0x13) of the record.
  EXPECT_EQ(toHex(v2::encode(request)), "0a130a08047f000001060fa1110100000000000000");
  const auto okResp = v2::AutonatV2Msg::of(v2::DialResponse{v2::ResponseStatus::Ok, 0u, v2::DialStatus::Ok});
  // 200 needs two varint bytes, c8 01. Index 0 is still written, as 10 00, because it is optional
  // and set.
  EXPECT_EQ(toHex(v2::encode(okResp)), "120808c801100018c801");
  const auto zeroResp =
      v2::AutonatV2Msg::of(v2::DialResponse{v2::ResponseStatus::EInternalError, 0u, v2::DialStatus::Unused});
  // The status is a plain field, so its zero is left out; the index and the dial status are
  // optional and set, so their zeros are written.
  EXPECT_EQ(toHex(v2::encode(zeroResp)), "120410001800");
  // 1024 data bytes plus a tag and a two-byte length make 1027; the outer record adds three more,
  // giving 1030.
  EXPECT_EQ(v2::encode(v2::AutonatV2Msg::of(v2::DialDataResponse{std::vector<uint8_t>(1024, 0)})).size(), 1030u);
  // Messages holding only default values encode to no bytes, so an empty frame is a valid message
  // for the reader.
  EXPECT_TRUE(v2::encode(v2::AutonatV2Msg{}).empty());
  EXPECT_TRUE(v2::encode(v2::DialBackResponse{}).empty());
  EXPECT_TRUE(v2::encode(v2::DialBack{0}).empty());
  EXPECT_EQ(toHex(v2::encode(v2::DialBack{0x0102})), "090201000000000000");

  for (const auto& m : {request, okResp, zeroResp}) {
    auto back = v2::AutonatV2Msg::decode(v2::encode(m));
    ASSERT_TRUE(back.isOk()) << back.error();
    EXPECT_EQ(back.value(), m);
  }
}

TEST(AutonatMessages, V2DecodeRules) {
  auto msg = [](const std::string& hex) { return v2::AutonatV2Msg::decode(fromHex(hex)); };
  EXPECT_EQ(msg("").value().kind, v2::MsgKind::notSet);
  EXPECT_EQ(msg("00").error(), (PbDecodeError{PbDecodeErrorKind::Malformed, kV2Err + "Invalid field number: 0"}));
  EXPECT_EQ(msg("0a05").error(), (PbDecodeError{PbDecodeErrorKind::Malformed, kV2Err + "Missing bytes: 5"}));
  // The record is complete with 2 bytes, but tag 11 needs eight more and only one is left in it.
  // This is a different error from a record that runs past the input.
  EXPECT_EQ(msg("0a021101").error(), (PbDecodeError{PbDecodeErrorKind::Malformed, kV2Err + "Not enough bytes"}));
  // The length is checked before the content is read, and the message reports the 10 bytes
  // claimed, not the 8 that are lacking.
  EXPECT_EQ(msg("0a0a1101").error(), (PbDecodeError{PbDecodeErrorKind::Malformed, kV2Err + "Missing bytes: 10"}));
  // Status 150 and dial status 7 are dropped.
  auto odd = msg("12050896011807").value();
  EXPECT_EQ(odd.kind, v2::MsgKind::DialResponse);
  // The status has no unset state, so a dropped value leaves its default, whereas the dial status
  // stays empty.
  EXPECT_EQ(odd.dialResponse.status, v2::ResponseStatus::EInternalError);
  EXPECT_FALSE(odd.dialResponse.dialStatus);
  // A garbage second address is dropped; the first and third stay.
  auto req = msg("0a120a05047f0000010a0201020a05040a000001").value();
  EXPECT_EQ(addrsText(req.dialRequest.addrs), "@[/ip4/127.0.0.1, /ip4/10.0.0.1]");
  // The last body decides the kind; two requests merge, the later nonce wins.
  EXPECT_EQ(msg("1200"
                "0a00")
                .value()
                .kind,
            v2::MsgKind::DialRequest);
  auto twice = msg("0a100a05047f0000011101000000000000000a100a05040a000001110200000000000000").value();
  EXPECT_EQ(addrsText(twice.dialRequest.addrs), "@[/ip4/127.0.0.1, /ip4/10.0.0.1]");
  EXPECT_EQ(twice.dialRequest.nonce, 2u);
  // addrIdx keeps the low 32 bits of a wider varint.
  EXPECT_EQ(msg("120610ffffffff0f").value().dialResponse.addrIdx, 0xffffffffu);
  // The varint is 2^32 + 1, so cutting it to 32 bits leaves 1.
  EXPECT_EQ(msg("1206108180808010").value().dialResponse.addrIdx, 1u);
  // The dial-back messages.
  EXPECT_EQ(v2::DialBackResponse::decode(fromHex("0805")).value().status, v2::DialBackStatus::Ok);
  // A nonce that is absent reads as 0, the counterpart of the empty encoding of DialBack{0}.
  EXPECT_EQ(v2::DialBack::decode(fromHex("")).value().nonce, 0u);
  EXPECT_EQ(
      v2::DialBack::decode(fromHex("0901")).error(),
      (PbDecodeError{PbDecodeErrorKind::Malformed, "failed to decode DialBack from protobuf bytes. Not enough bytes"}));
}

TEST(AutonatMessages, V2Verdicts) {
  using RS = v2::ResponseStatus;
  using DS = v2::DialStatus;
  struct Case {
    RS status;
    std::optional<DS> dialStatus;
    NetworkReachability expected;
  };
  // The first three rows pair a failed status with dial status Ok: the dial status counts only
  // once the request itself is Ok. An Ok request with a missing or Unused dial status still proves
  // nothing either way.
  const Case cases[] = {
      {RS::EInternalError, DS::Ok, NetworkReachability::Unknown},
      {RS::ERequestRejected, DS::Ok, NetworkReachability::Unknown},
      {RS::EDialRefused, DS::Ok, NetworkReachability::Unknown},
      {RS::Ok, std::nullopt, NetworkReachability::Unknown},
      {RS::Ok, DS::Unused, NetworkReachability::Unknown},
      {RS::Ok, DS::EDialError, NetworkReachability::NotReachable},
      {RS::Ok, DS::EDialBackError, NetworkReachability::NotReachable},
      {RS::Ok, DS::Ok, NetworkReachability::Reachable},
  };
  // The address index is left empty throughout, so the mapping depends on the two statuses alone;
  // whether a dial-back really came is not checked at this level.
  for (const auto& c : cases)
    EXPECT_EQ(v2::asNetworkReachability(v2::DialResponse{c.status, std::nullopt, c.dialStatus}), c.expected)
        << enumName(c.status);
}

}  // namespace
