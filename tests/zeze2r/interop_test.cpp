// The peer-to-peer codecs against independent implementations: varint,
// @scure/base, multibase, multicodec, multihashes, @noble/hashes,
// @multiformats/multiaddr and its matcher, the protocol's JavaScript key,
// peer-id and peer-record packages, @noble/curves, hmac-drbg, Python's
// ipaddress and openssl. Where the packages and this system differ on
// purpose, the test lists each difference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "utils/base32.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/crypto/rsa.hpp"
#include "zeze2r/ipaddr.hpp"
#include "zeze2r/multibase.hpp"
#include "zeze2r/multicodec.hpp"
#include "zeze2r/multihash.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/varint.hpp"
#include "zeze2r/wire.hpp"

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;
using svptest::fromHex;
using svptest::toHex;

namespace {

// A new seed each run, or SVP_TEST_SEED's to replay a failure (every test
// that draws one names it in its failure message).
uint32_t freshSeed() {
  // An empty variable counts as unset. Text that does not start with a number is read by strtoul
  // as 0, so it selects seed 0 and raises no error.
  if (const char* s = std::getenv("SVP_TEST_SEED"); s != nullptr && *s != '\0')
    return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  // The tick count is cut to its low 32 bits, and the last bit is set so that a drawn seed is odd
  // and cannot be 0.
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
}

// Empty lines are dropped, so an oracle that answered with a blank line would return fewer rows
// than it was asked for. The row counts checked in the tests rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Splits at runs of whitespace. An empty field would vanish and shift the ones after it to the
// left, which is why empty byte strings travel as "-".
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The two functions are a pair: an empty byte string is "" in hexadecimal, and "-" stands for it
// on the oracle lines. No hexadecimal text contains a dash, so the two cannot be confused.
std::string dashed(const std::string& s) { return s.empty() ? "-" : s; }
std::string undash(const std::string& s) { return s == "-" ? "" : s; }

// Runs an oracle and returns its answer lines, one per input line.
std::vector<std::string> ask(const std::string& script, const std::vector<std::string>& args,
                             const std::string& input = "") {
  // EXPECT is used because ASSERT needs a function that returns void. After a failed run the
  // caller still gets whatever was printed, so it has to check the number of rows before it
  // indexes them.
  auto res = svptest::runNode(script, args, input);
  EXPECT_EQ(res.exitCode, 0) << script << ": " << res.err;
  return lines(res.out);
}

// A refused text records a failure and yields a default address, so the calling test runs on and
// reports its other cases too.
MultiAddress ma(std::string_view text) {
  auto r = MultiAddress::init(text);
  EXPECT_TRUE(r) << text;
  return r ? r.value() : MultiAddress{};
}

// encl sizes the buffer from the input length, and encr reports how much it really wrote, so the
// surplus is cut off. The codec's code letter is put in front here because encr writes only the
// body.
std::string encodeWith(const MBCodec& c, const Bytes& raw) {
  std::string out(c.encl(raw.size()), '\0');
  size_t len = 0;
  if (c.encr(raw, std::span<char>(out), len) != MultiBaseStatus::Succeeded) return "ERR";
  out.resize(len);
  return std::string(1, c.code) + out;
}

// Gives the answer in the oracles' own form, so results compare as strings: hexadecimal, "-" for
// no bytes, "ERR" for a refusal. A negative decodedLength is a refusal too, and it must be caught
// before the cast to size_t would turn it into a huge size.
std::string decodeMultibase(const std::string& text) {
  const int64_t need = MultiBase::decodedLength(text[0], text.size());
  if (need < 0) return "ERR";
  Bytes out(static_cast<size_t>(need));
  size_t len = 0;
  if (MultiBase::decode(text, out, len) != MultiBaseStatus::Succeeded) return "ERR";
  out.resize(len);
  return dashed(toHex(out));
}

}  // namespace

// Random values are compared in both directions first, then a hand-picked list of edge encodings
// goes to the package in one run and its answers are matched by position.
TEST(P2pInterop, VarintsAgainstTheVarintPackage) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (SVP_TEST_SEED=" + std::to_string(seed) + " replays it)");
  auto rows = ask("leb128_oracle.mjs", {"gen", std::to_string(seed), "300"});
  ASSERT_EQ(rows.size(), 300u);
  for (const auto& row : rows) {
    // A row holds the value in decimal and the package's encoding in hexadecimal.
    auto w = words(row);
    const uint64_t v = std::stoull(w[0]);
    const Bytes enc = fromHex(w[1]);
    // Ten bytes are enough for 64 bits at 7 bits a byte: nine bytes carry 63 bits and the tenth
    // carries the last one. The buffer is cut to the written length before the comparison.
    Bytes ours(10);
    int len = 0;
    ASSERT_TRUE(LP::putUVarint(ours, len, v));
    ours.resize(static_cast<size_t>(len));
    EXPECT_EQ(ours, enc) << row;
    uint64_t back = 0;
    int n = 0;
    EXPECT_TRUE(LP::getUVarint(enc, n, back)) << row;
    EXPECT_EQ(back, v);
    EXPECT_TRUE(PB::getUVarint(enc, n, back)) << row;
  }
  // The edges: within the package's range (2^53 - 1) it reads ours; beyond
  // it refuses to decode, so 2^63 - 1, 2^63 and 2^64 - 1 are checked against
  // constants in the unit tests. Longer-than-shortest forms: the package
  // reads them, both flavours here refuse them.
  std::vector<uint64_t> edges{uint64_t{1} << 7, uint64_t{1} << 14, (uint64_t{1} << 53) - 1};
  // The first is eight ff bytes and a 7f, 63 one bits in all. The second is nine 80 bytes, which
  // add nothing but shift the final 01 up to bit 63. The third fills all 64 bits.
  std::vector<std::string> big{"ffffffffffffffff7f", "80808080808080808001", "ffffffffffffffffff01"};
  // 80 carries zero bits and says that more follows, so 80 00 is 0 in two bytes where one would
  // do. ff 00 is 127 with a needless second byte, and 80 80 00 is 0 in three.
  std::vector<std::string> overlong{"8000", "ff00", "808000"};
  std::string input;
  // The input is written in the order edges, big, overlong. The checks below find each answer by
  // adding the sizes of the groups before it, so the order must stay the same in both places.
  for (uint64_t v : edges) input += toHex(PB::encodeVarint(static_cast<int64_t>(v)).value()) + "\n";
  for (const auto& h : big) input += h + "\n";
  for (const auto& h : overlong) input += h + "\n";
  auto got = ask("leb128_oracle.mjs", {"dec"}, input);
  ASSERT_EQ(got.size(), edges.size() + big.size() + overlong.size());
  // The package answers with the value and the number of bytes it read. For 2^7 that is 2 bytes,
  // for 2^14 it is 3, and for 2^53 - 1 it is 8, since 53 bits need eight groups of 7.
  for (size_t i = 0; i < edges.size(); ++i)
    EXPECT_EQ(got[i], std::to_string(edges[i]) + " " + std::to_string(vsizeof(edges[i])));
  for (size_t i = 0; i < big.size(); ++i) EXPECT_EQ(got[edges.size() + i], "ERR") << big[i];
  const char* overlongValues[] = {"0 2", "127 2", "0 3"};
  for (size_t i = 0; i < overlong.size(); ++i) {
    EXPECT_EQ(got[edges.size() + big.size() + i], overlongValues[i]);
    int n = 0;
    uint64_t v = 0;
    EXPECT_EQ(LP::getUVarint(fromHex(overlong[i]), n, v).error(), VarintError::NotShortest);
    EXPECT_EQ(PB::getUVarint(fromHex(overlong[i]), n, v).error(), VarintError::NotShortest);
  }
  int n = 0;
  uint64_t v = 0;
  // This is where the two flavours part: 2^63 needs a 64th bit, which LP refuses as too large and
  // PB accepts.
  EXPECT_EQ(LP::getUVarint(fromHex(big[1]), n, v).error(), VarintError::ValueTooLarge);
  EXPECT_TRUE(PB::getUVarint(fromHex(big[1]), n, v));
  EXPECT_TRUE(PB::getUVarint(fromHex(big[2]), n, v));
  EXPECT_EQ(v, ~uint64_t{0});
}

// The package's rows are encoded and decoded here first, while the inputs for three more oracle
// runs are collected. Those runs check the other directions in bulk, so that each needs only one
// process.
TEST(P2pInterop, MultibaseBothWays) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (SVP_TEST_SEED=" + std::to_string(seed) + " replays it)");
  auto rows = ask("p2p_oracle.mjs", {"mb-gen", std::to_string(seed), "320"});
  // 320 inputs are asked for and 16 rows come back for each.
  ASSERT_EQ(rows.size(), 320u * 16);
  std::string scureEnc, scureDec, pkgDec;
  std::vector<std::string> ours;
  size_t longest = 0;
  for (const auto& row : rows) {
    // A row holds the codec name, the raw bytes in hexadecimal or "-", and the encoded text with
    // its code letter.
    auto w = words(row);
    ASSERT_GE(w.size(), 3u) << row;
    const MBCodec& c = MultiBase::codecByName(w[0]);
    // Comparing the name of the returned codec shows that the lookup found the one asked for,
    // before its functions are used.
    ASSERT_EQ(c.name, w[0]);
    const Bytes raw = fromHex(undash(w[1]));
    longest = std::max(longest, raw.size());
    const std::string mine = encodeWith(c, raw);
    EXPECT_EQ(mine, w[2]) << row;
    EXPECT_EQ(decodeMultibase(w[2]), w[1]) << row;
    // Despite its name, this list keeps the raw bytes as hexadecimal, not our encoded text. The
    // packages' decodings of our texts are compared with it below.
    ours.push_back(w[1]);
    scureEnc += w[0] + " " + w[1] + "\n";
    scureDec += w[0] + " " + mine + "\n";
    pkgDec += mine + "\n";
  }
  // Makes sure that the generator really reached inputs of 300 bytes, so the comparison was not
  // made on short ones alone.
  EXPECT_EQ(longest, 300u);
  // @scure/base writes the same texts and reads ours; multibase reads ours.
  auto scureTexts = ask("basen_oracle.mjs", {"mbenc"}, scureEnc);
  auto scureBack = ask("basen_oracle.mjs", {"mbdec"}, scureDec);
  auto pkgBack = ask("p2p_oracle.mjs", {"mb-dec"}, pkgDec);
  ASSERT_EQ(scureTexts.size(), rows.size());
  ASSERT_EQ(scureBack.size(), rows.size());
  ASSERT_EQ(pkgBack.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(scureTexts[i], words(rows[i])[2]) << rows[i];
    EXPECT_EQ(scureBack[i], ours[i]) << rows[i];
    EXPECT_EQ(pkgBack[i], ours[i]) << rows[i];
  }

  // Padding and case rules. The base16 decoders take either case, as the
  // multibase package does. Differences: @scure/base's padded base32 wants
  // whole padding ("cmy======"), where this system and the multibase
  // package drop any trailing '='; both packages read base32 letters of
  // either case, where each codec here takes its own case only.
  struct Case {
    // Only @scure/base is told the codec by name; the other two pick it from the text's first
    // letter, so name and letter must agree in each row. The three last columns are the expected
    // answers. For example "my" is 01100 11000 in base32: the first eight bits are 0x66 and the
    // two left over are zero. The last row is made of the four letters and digits that base58btc
    // leaves out.
    const char* name;
    const char* text;
    const char* ours;
    const char* pkg;
    const char* scure;
  } cases[] = {
      {"base32", "bmy", "66", "66", "66"},
      {"base32", "bmy==", "ERR", "ERR", "ERR"},
      {"base32pad", "cmy", "66", "66", "ERR"},
      {"base32pad", "cmy==", "66", "66", "ERR"},
      {"base32pad", "cmy======", "66", "66", "66"},
      {"base32", "bMY", "ERR", "66", "66"},
      {"base64", "mZg", "66", "66", "66"},
      {"base64", "mZg==", "ERR", "ERR", "ERR"},
      {"base64pad", "MZg==", "66", "66", "66"},
      {"base16", "f0AFF", "0aff", "0aff", "0aff"},
      {"base16upper", "F0aff", "0aff", "0aff", "0aff"},
      {"base58btc", "z0OIl", "ERR", "ERR", "ERR"},
  };
  std::string scureIn, pkgIn;
  for (const auto& c : cases) {
    scureIn += std::string(c.name) + " " + c.text + "\n";
    pkgIn += std::string(c.text) + "\n";
  }
  auto scure = ask("basen_oracle.mjs", {"mbdec"}, scureIn);
  auto pkg = ask("p2p_oracle.mjs", {"mb-dec"}, pkgIn);
  ASSERT_EQ(scure.size(), std::size(cases));
  ASSERT_EQ(pkg.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(decodeMultibase(cases[i].text), cases[i].ours) << cases[i].text;
    EXPECT_EQ(pkg[i], cases[i].pkg) << cases[i].text << " (multibase)";
    EXPECT_EQ(scure[i], cases[i].scure) << cases[i].text << " (@scure/base)";
  }
}

// The older table is read by name and by code. Names are sorted into the unknown and the
// differently numbered, both sets are compared whole, and the table sizes are balanced at the end.
// A new difference in either set therefore fails the test.
TEST(P2pInterop, MulticodecTable) {
  auto rows = ask("p2p_oracle.mjs", {"codecs"});
  std::map<std::string, int64_t> byName;
  std::map<int64_t, std::string> byCode;
  for (const auto& row : rows) {
    auto w = words(row);
    // Rows marked "N" give a name and then its code. The other rows give a code and then its name,
    // so the two fields swap places.
    if (w[0] == "N") byName[w[1]] = std::stoll(w[2]);
    else byCode[std::stoll(w[1])] = w[2];
  }
  // Stops early when the oracle returned only a small part of its table.
  ASSERT_GT(byName.size(), 400u);
  // Where the older table names an entry otherwise, ours follows the
  // current published table; each difference, and nothing else:
  const std::map<std::string, std::string> renamed = {
      {"bmt", "(dropped)"},
      {"eth-reciept-log", "eth-receipt-log"},
      {"ipfs-ns", "ipfs"},
      {"ipld-ns", "ipld"},
      {"ipns-ns", "ipns"},
      {"kangarootwelve", "kt-128"},
      {"murmur3-128", "murmur3-x64-64"},
      {"swarm-ns", "swarm"},
  };
  // oldOnly collects names that our lookup does not know, and codeDiffers those it knows under
  // another code.
  std::set<std::string> oldOnly, codeDiffers;
  for (const auto& [name, code] : byName) {
    const MultiCodec ours = MultiCodec::codec(name);
    if (!ours.isValid()) oldOnly.insert(name);
    else if (ours.code != code) codeDiffers.insert(name);
  }
  std::set<std::string> expectedOldOnly;
  for (const auto& [from, to] : renamed) {
    expectedOldOnly.insert(from);
    // "(dropped)" marks an entry without a successor, so only its absence is expected. For the
    // others the new name must sit on the code that the old name had.
    if (to != "(dropped)") {
      EXPECT_EQ(MultiCodec::codec(to).code, byName.at(from)) << from << " -> " << to;
    }
  }
  EXPECT_EQ(oldOnly, expectedOldOnly);
  // The older table aliases "ipfs" to the p2p code; it is 0xe3 here.
  EXPECT_EQ(codeDiffers, std::set<std::string>{"ipfs"});
  EXPECT_EQ(MultiCodec::codec("ipfs").code, 0xe3);
  for (const auto& [code, name] : byCode) {
    // Skips the names already handled above: a renamed entry would print its new name here, and
    // ipfs has another code. For the rest the lookup from code to name must agree as well.
    if (renamed.count(name) != 0 || name == "ipfs") continue;
    EXPECT_EQ(nameOf(code), name) << code;
  }
  // Entries the older table lacks, newer than it.
  std::vector<std::string> newer;
  // A successor name that the older table does not have is counted here too, not only wholly new
  // entries.
  for (const auto& e : multiCodecTable())
    if (byName.count(std::string(e.name)) == 0) newer.push_back(std::string(e.name));
  std::string listed;
  for (const auto& n : newer) listed += n + " ";
  std::cout << "entries newer than the older table (" << newer.size() << "): " << listed << "\n";
  // Our table should be the names shared with the older one plus the newer ones. A shared name
  // listed twice in our table would break this sum.
  EXPECT_EQ(multiCodecTable().size(), byName.size() - oldOnly.size() + newer.size());
}

// Each registered hash function digests one random input. The digest is compared with
// @noble/hashes, and the multihash built around it with the package's encoding of the same digest.
TEST(P2pInterop, MultihashDigests) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (SVP_TEST_SEED=" + std::to_string(seed) + " replays it)");
  std::mt19937 gen(seed);
  // Translates our function names to those the hash oracle takes. A name without an entry is
  // passed on unchanged.
  auto nobleName = [](std::string_view name) -> std::string {
    static const std::map<std::string_view, std::string> names = {{"sha1", "sha1"},
                                                                  {"sha2-256", "sha256"},
                                                                  {"sha2-512", "sha512"},
                                                                  {"sha3-224", "sha3_224"},
                                                                  {"sha3-256", "sha3_256"},
                                                                  {"sha3-384", "sha3_384"},
                                                                  {"sha3-512", "sha3_512"},
                                                                  {"shake-128", "shake128_32"},
                                                                  {"shake-256", "shake256_64"},
                                                                  {"keccak-224", "keccak224"},
                                                                  {"keccak-256", "keccak256"},
                                                                  {"keccak-384", "keccak384"},
                                                                  {"keccak-512", "keccak512"},
                                                                  {"dbl-sha2-256", "dblsha256"}};
    auto it = names.find(name);
    return it != names.end() ? it->second : std::string(name);  // blake2b-N, blake2s-N
  };
  std::string nobleIn, mhIn;
  std::vector<MultiHash> ours;
  std::vector<std::string> names;
  for (const MHash& h : multiHashFunctions()) {
    const std::string name(toString(h.mcodec));
    // The length is 0 to 199 bytes, so an empty input can be drawn. For identity the digest is
    // then empty as well, which is why the digest goes out through dashed.
    Bytes input(gen() % 200);
    for (auto& b : input) b = static_cast<uint8_t>(gen());
    auto mh = MultiHash::digest(name, input);
    ASSERT_TRUE(mh) << name;
    if (name != "identity") nobleIn += nobleName(name) + " " + toHex(input) + "\n";
    const Bytes digest(mh->digestBytes().begin(), mh->digestBytes().end());
    mhIn += name + " " + dashed(toHex(digest)) + "\n";
    // This says something for identity alone, whose digest must be the input itself. For the other
    // functions both sides are the same value, and the oracle's answer below is what checks them.
    EXPECT_EQ(digest, name == "identity" ? input : digest);
    ours.push_back(std::move(mh).value());
    names.push_back(name);
  }
  // 111 functions in all. The hash oracle gets one line fewer, because identity is not sent to it.
  ASSERT_EQ(ours.size(), 111u);
  auto noble = ask("hash_oracle.mjs", {}, nobleIn);
  auto pkg = ask("p2p_oracle.mjs", {"mh-enc"}, mhIn);
  ASSERT_EQ(noble.size(), 110u);
  ASSERT_EQ(pkg.size(), 111u);
  // k counts the hash oracle's answers and stands still at identity, so from there on it is one
  // behind i.
  for (size_t i = 0, k = 0; i < ours.size(); ++i) {
    const Bytes digest(ours[i].digestBytes().begin(), ours[i].digestBytes().end());
    if (names[i] != "identity") {
      EXPECT_EQ(toHex(digest), noble[k++]) << names[i];
    }
    // The package answers with the whole multihash in hexadecimal, its code, and its digest
    // length.
    auto w = words(pkg[i]);
    ASSERT_EQ(w.size(), 3u) << names[i] << ": " << pkg[i];
    EXPECT_EQ(w[0], toHex(Bytes(ours[i].bytes().begin(), ours[i].bytes().end()))) << names[i];
    EXPECT_EQ(std::stoll(w[1]), ours[i].mcodec.code) << names[i];
    EXPECT_EQ(std::stoll(w[2]), ours[i].size) << names[i];
  }
}

namespace {
// The private key is 32 bytes that all equal the seed, so the same seed gives the same peer ID
// text in each run.
std::string peerOf(uint8_t seed) {
  auto pub = getPublicKey(PrivateKey::fromRaw(Bytes(32, seed)).value()).value();
  return toString(PeerId::init(pub).value());
}
}  // namespace

TEST(P2pInterop, MultiaddressTexts) {
  const std::string peer = peerOf(0x31);
  // Builds the CID text of the peer ID: version byte 1, codec 0x72, then the ID's own bytes,
  // written in lower-case base32 behind the letter "b".
  const std::string cid = "b" + utils::Base32Lower::encode([&] {
                            Bytes b{0x01, 0x72};
                            PeerId p = PeerId::init(std::string_view(peer)).value();
                            b.insert(b.end(), p.data.begin(), p.data.end());
                            return b;
                          }());
  struct Case {
    std::string ours;  // our text
    std::string peer;  // the package's text of the same address, when it differs
    std::string note;  // why they differ; empty when both agree
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", "", ""},
      {"/ip6/2001:db8::1/udp/9/quic-v1", "", ""},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", "", ""},
      {"/ip6zone/x/ip6/fe80::2/tcp/2", "", ""},
      {"/dns/example.org/tcp/443/wss", "", ""},
      {"/dns4/a.b/tcp/1/ws", "", ""},
      {"/dns6/a.b/udp/1/quic-v1", "", ""},
      {"/dnsaddr/bootstrap.example", "", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer, "", ""},
      {"/ip4/1.2.3.4/tcp/1/tls/ws", "", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/p2p/" + peer, "", ""},
      {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234", "", ""},
      {"/ip4/1.2.3.4/udp/1/quic", "", ""},
      {"/ip4/127.0.0.1/tcp/0/http", "", ""},
      {"/ip4/1.2.3.4/tcp/1/https", "", ""},
      {"/ip4/1.2.3.4/sctp/5", "", ""},
      {"/ipfs/" + peer, "/p2p/" + peer, "ipfs is code 0xe3 here, an alias of p2p there"},
      {"/unix/tmp/x.sock", "/unix/%2Ftmp%2Fx.sock", "the package percent-encodes a path"},
      {"/memorytransport/abc", "/memory/abc", "the package names 0x0309 memory"},
      {"/ip4/1.2.3.4/tcp/+80", "/ip4/1.2.3.4/tcp/80", "the package refuses +80"},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "", ""},  // printed in hexadecimal by both
      {"/ip4/1.2.3.4/tcp/1/p2p/" + cid, "/ip4/1.2.3.4/tcp/1/p2p/" + peer, "a CID prints back in base58btc"},
  };
  std::string input;
  // Where the second column is filled, the package is given that text and not ours. The comparison
  // is then between two texts that should mean the same address.
  for (const auto& c : cases) input += (c.peer.empty() ? c.ours : c.peer) + "\n";
  auto got = ask("p2p_oracle.mjs", {"ma-text"}, input);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The answer is the address's binary form in hexadecimal, then the package's text for it.
    auto w = words(got[i]);
    ASSERT_EQ(w.size(), 2u) << c.ours << ": " << got[i];
    MultiAddress m = ma(c.ours);
    const std::string ourText = toString(m);
    // The note selects the branch, so its wording here and in the table must stay the same to the
    // letter. If one is changed alone, the row falls through to the plain comparison below.
    if (c.note == "ipfs is code 0xe3 here, an alias of p2p there") {
      // Both codes take two bytes as varints, which is four hexadecimal digits. 0xe3 becomes e3
      // 01, because its eighth bit does not fit into seven.
      EXPECT_EQ(toHex(m.data.buffer).substr(4), w[0].substr(4)) << c.note;  // the same value after the code
      EXPECT_NE(toHex(m.data.buffer).substr(0, 4), w[0].substr(0, 4)) << c.note;
      continue;
    }
    if (c.note == "the package names 0x0309 memory") {
      // Only the code is compared here, not the value that follows it. 0x0309 is written as 89 06:
      // the low seven bits are 9, and the rest is 6.
      EXPECT_EQ(toHex(m.data.buffer).substr(0, 4), w[0].substr(0, 4)) << c.note;  // the same code
      continue;
    }
    if (c.note == "the package percent-encodes a path") {
      EXPECT_EQ(toHex(m.data.buffer), w[0]) << c.note;  // the same bytes
      EXPECT_EQ(ourText, "/unix/tmp/x.sock");
      EXPECT_EQ(w[1], c.peer);
      continue;
    }
    // The rows for +80 and for the CID get here with a note. Their bytes must match the package's,
    // but the texts are compared only for rows without a note.
    EXPECT_EQ(toHex(m.data.buffer), w[0]) << c.ours;
    if (c.note.empty() && c.ours.find("%2F") == std::string::npos) {
      EXPECT_EQ(ourText, w[1]) << c.ours;
    }
  }
  // The package refuses what this system accepts: +80.
  auto refused = ask("p2p_oracle.mjs", {"ma-text"}, "/ip4/1.2.3.4/tcp/+80\n");
  EXPECT_EQ(refused, std::vector<std::string>{"ERR"});
}

// Addresses made by the package go from bytes to text and back to bytes here, and our bytes then
// return to the package. An error in one direction cannot be hidden by the same error in the
// other.
TEST(P2pInterop, MultiaddressRandomBinary) {
  uint32_t seed = freshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (SVP_TEST_SEED=" + std::to_string(seed) + " replays it)");
  auto rows = ask("p2p_oracle.mjs", {"ma-random", std::to_string(seed), "300"});
  ASSERT_EQ(rows.size(), 300u);
  std::string ours;
  for (const auto& row : rows) {
    // A row holds the binary address in hexadecimal and the package's text.
    auto w = words(row);
    auto m = MultiAddress::init(std::span<const uint8_t>(fromHex(w[0])));
    ASSERT_TRUE(m) << row;
    EXPECT_EQ(toHex(m->data.buffer), w[0]);
    const std::string text = toString(m.value());
    EXPECT_EQ(text, w[1]) << row;
    auto again = MultiAddress::init(std::string_view(text));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again.value(), m.value()) << text;
    ours += toHex(m->data.buffer) + "\n";
  }
  auto back = ask("p2p_oracle.mjs", {"ma-bytes"}, ours);
  ASSERT_EQ(back.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(back[i], words(rows[i])[1]);
}

TEST(P2pInterop, MultiaddressPatterns) {
  const std::string peer = peerOf(0x32);
  // Differences from the matcher: it also takes a trailing /p2p part, and
  // its WebSockets leaves the secure forms (wss, tls/ws) to a pattern of
  // their own, where ours takes them. Each case gives both answers (TCP,
  // QUIC_V1, WebSockets).
  struct Case {
    std::string text;
    const char* ours;
    const char* matcher;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/1", "1 0 0", "1 0 0"},
      {"/ip6/::1/tcp/1", "1 0 0", "1 0 0"},
      {"/dns4/x/tcp/1", "1 0 0", "1 0 0"},
      {"/dnsaddr/x/tcp/1", "1 0 0", "1 0 0"},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "0 1 0", "0 1 0"},
      {"/dns6/x/udp/1/quic-v1", "0 1 0", "0 1 0"},
      {"/ip4/1.2.3.4/udp/1/quic", "0 0 0", "0 0 0"},
      {"/ip4/1.2.3.4/tcp/1/ws", "0 0 1", "0 0 1"},
      {"/dns4/x/tcp/1/wss", "0 0 1", "0 0 0"},
      {"/ip4/1.2.3.4/tcp/1/tls/ws", "0 0 1", "0 0 0"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer, "0 0 0", "1 0 0"},
      {"/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + peer, "0 0 0", "0 1 0"},
      {"/ip4/1.2.3.4/tcp/1/ws/p2p/" + peer, "0 0 0", "0 0 1"},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit", "0 0 0", "0 0 0"},
      {"/ip4/1.2.3.4/udp/1", "0 0 0", "0 0 0"},
  };
  std::string input;
  for (const auto& c : cases) input += c.text + "\n";
  auto got = ask("p2p_oracle.mjs", {"ma-match"}, input);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    MultiAddress m = ma(cases[i].text);
    // The three digits are in the order TCP, QUIC_V1, WebSockets, the same as in the oracle's
    // answer. A pattern has to cover the address to its end: "/tcp/1/ws" is expected to match
    // WebSockets and not TCP.
    std::string ours = std::string(match(patterns::TCP, m) ? "1" : "0") + " " +
                       (match(patterns::QUIC_V1, m) ? "1" : "0") + " " + (match(patterns::WebSockets, m) ? "1" : "0");
    EXPECT_EQ(ours, cases[i].ours) << cases[i].text;
    EXPECT_EQ(got[i], cases[i].matcher) << cases[i].text;
  }
}

TEST(P2pInterop, IpClassesAgainstPythonIpaddress) {
  // Lines drawn on purpose: 100.64.0.0/10 (shared address space) is
  // neither private nor global for both; fd00::/8 is private to Python,
  // while isPrivate reads IPv4 texts only. Python's private list is also wider
  // than isPrivate's five ranges (documentation, benchmarking, reserved).
  const std::vector<std::string> ips = {"10.0.0.1",        "172.16.0.1",
                                        "172.31.255.255",  "172.15.0.1",
                                        "172.32.0.1",      "192.168.1.1",
                                        "127.0.0.1",       "169.254.1.1",
                                        "100.64.0.1",      "100.127.255.255",
                                        "8.8.8.8",         "11.2.3.4",
                                        "0.1.2.3",         "192.0.2.1",
                                        "198.18.0.1",      "198.51.100.7",
                                        "203.0.113.9",     "240.0.0.1",
                                        "255.255.255.255", "::1",
                                        "fd00::1",         "fe80::1",
                                        "2001:db8::1",     "2606:4700::1111",
                                        "::ffff:1.2.3.4",  "2001:4860:4860::8888",
                                        "0.0.0.0",         "::",
                                        "::ffff:0.0.0.0"};
  std::string script =
      "import ipaddress,sys\nfor t in sys.stdin.read().split():\n"
      "  a=ipaddress.ip_address(t); print(int(a.is_private), int(a.is_global), int(a.is_unspecified))\n";
  std::string input;
  for (const auto& ip : ips) input += ip + "\n";
  // Python prints three digits for each address: private, global, unspecified.
  auto res = svptest::runCommand({"python3", "-c", script}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  auto got = lines(res.out);
  ASSERT_EQ(got.size(), ips.size());
  // Python counts IPv4-mapped addresses by their IPv4 part for is_global,
  // but not for is_unspecified, where the dialer refuses ::ffff:0.0.0.0 too.
  const std::set<std::string> globalDiffers = {"::ffff:1.2.3.4"};
  const std::set<std::string> unspecifiedDiffers = {"::ffff:0.0.0.0"};
  const std::set<std::string> privateDiffers = {
      "fd00::1",         "0.1.2.3", "192.0.2.1", "198.18.0.1",  "198.51.100.7", "203.0.113.9", "240.0.0.1",
      "255.255.255.255", "::1",     "fe80::1",   "2001:db8::1", "0.0.0.0",      "::",          "::ffff:0.0.0.0"};
  for (size_t i = 0; i < ips.size(); ++i) {
    auto w = words(got[i]);
    const bool pyPrivate = w[0] == "1", pyGlobal = w[1] == "1", pyUnspecified = w[2] == "1";
    // A colon occurs only in the IPv6 texts, so it decides which protocol name the multiaddress
    // starts with.
    const std::string family = ips[i].find(':') == std::string::npos ? "ip4" : "ip6";
    const MultiAddress addr = ma("/" + family + "/" + ips[i] + "/tcp/1");
    const bool ourGlobal = isPublicMA(addr);
    // A listed difference is checked with EXPECT_NE, so it must really differ. If both sides come
    // to agree, the test fails until the entry is taken off the list.
    if (unspecifiedDiffers.count(ips[i]) != 0) {
      EXPECT_NE(!isDialableMA(addr), pyUnspecified) << ips[i] << " (a listed difference)";
    } else {
      // Among these addresses the dialer should turn down just the unspecified ones. Loopback and
      // private addresses must remain dialable.
      EXPECT_EQ(!isDialableMA(addr), pyUnspecified) << ips[i];
    }
    if (globalDiffers.count(ips[i]) != 0) {
      EXPECT_NE(ourGlobal, pyGlobal) << ips[i] << " (a listed difference)";
    } else {
      EXPECT_EQ(ourGlobal, pyGlobal) << ips[i];
    }
    if (privateDiffers.count(ips[i]) != 0) {
      EXPECT_NE(isPrivate(ips[i]), pyPrivate) << ips[i] << " (a listed difference)";
    } else {
      EXPECT_EQ(isPrivate(ips[i]), pyPrivate) << ips[i];
    }
  }
}

// Keys made by the package are loaded here, and their encodings, peer IDs and CID texts compared.
// The same keys then sign on both sides, and each side verifies the other's signatures.
TEST(P2pInterop, KeysAndPeerIds) {
  auto rows = ask("p2p_oracle.mjs", {"keys-gen", "8"});
  ASSERT_EQ(rows.size(), 8u);
  std::string checks, signs;
  std::vector<PeerId> ids;
  for (const auto& row : rows) {
    // A row holds the raw private key, the encoded public key, the peer ID in base58btc and the
    // peer ID as a CID text.
    auto w = words(row);
    ASSERT_EQ(w.size(), 4u);
    auto sk = PrivateKey::fromRaw(fromHex(w[0])).value();
    auto pub = getPublicKey(sk).value();
    EXPECT_EQ(toHex(getBytes(pub).value()), w[1]);
    // The protobuf header of the key: 08 02 is field 1 with key type 2, and 12 21 is field 2 with
    // a length of 0x21, the 33 bytes of a compressed point.
    EXPECT_EQ(w[1].substr(0, 8), "08021221");
    PublicKey theirs;
    ASSERT_TRUE(init(theirs, fromHex(w[1])));
    EXPECT_EQ(theirs, pub);
    PeerId pid = PeerId::init(pub).value();
    EXPECT_EQ(toString(pid), w[2]);
    EXPECT_EQ(PeerId::init(std::string_view(w[2])).value(), pid);
    EXPECT_EQ(PeerId::init(std::string_view(w[3])).value(), pid) << w[3];
    ASSERT_EQ(w[3][0], 'b');
    // Ours there: the key form with the base58btc text and with a CIDv1 text.
    Bytes cid{0x01, 0x72};
    cid.insert(cid.end(), pid.data.begin(), pid.data.end());
    const std::string cidText = "b" + utils::Base32Lower::encode(cid);
    EXPECT_EQ(cidText, w[3]);
    // Each key adds two lines, one for each form of the ID. Eight keys therefore give sixteen
    // answers, and i / 2 below leads from an answer back to its key.
    checks += toHex(getBytes(pub).value()) + " " + toString(pid) + "\n";
    checks += toHex(getBytes(pub).value()) + " " + cidText + "\n";
    ids.push_back(pid);
    // The ID has already been added, so ids.size() is 1 for the first key. The message is 100
    // bytes of that number and must equal the msg built from i + 1 in the loop below.
    signs += w[0] + " " + toHex(Bytes(100, static_cast<uint8_t>(ids.size()))) + "\n";
  }
  auto checked = ask("p2p_oracle.mjs", {"keys-check"}, checks);
  ASSERT_EQ(checked.size(), 16u);
  for (size_t i = 0; i < checked.size(); ++i) EXPECT_EQ(checked[i], toHex(ids[i / 2].data)) << i;

  // DER signatures both ways: theirs verify here, ours there.
  auto theirSigs = ask("p2p_oracle.mjs", {"sig-sign"}, signs);
  ASSERT_EQ(theirSigs.size(), rows.size());
  std::string verifyIn;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto w = words(rows[i]);
    auto sk = PrivateKey::fromRaw(fromHex(w[0])).value();
    auto pub = getPublicKey(sk).value();
    const Bytes msg(100, static_cast<uint8_t>(i + 1));
    EXPECT_TRUE(verify(Signature{fromHex(theirSigs[i])}, msg, pub)) << i;
    Signature ours = sign(sk, msg).value();
    EXPECT_EQ(toHex(ours.data), theirSigs[i]) << "both sign deterministically (RFC 6979)";
    // The verifying oracle gets the bare point, without the protobuf header that getBytes puts
    // around it.
    const std::string point = toHex(getRawBytes(pub).value());
    verifyIn += point + " " + toHex(msg) + " " + toHex(ours.data) + "\n";
    Bytes other = msg;
    // One flipped bit makes a message that the signature does not cover. The lines alternate, so
    // even answers must be "1" and odd ones "0".
    other[0] ^= 1;
    verifyIn += point + " " + toHex(other) + " " + toHex(ours.data) + "\n";
  }
  auto verdicts = ask("p2p_oracle.mjs", {"sig-verify"}, verifyIn);
  ASSERT_EQ(verdicts.size(), 2 * rows.size());
  for (size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], i % 2 == 0 ? "1" : "0") << i;
}

TEST(P2pInterop, SignedPeerRecords) {
  auto rows = ask("p2p_oracle.mjs", {"spr-make", "3"});
  // Three rounds of three rows each: a proper record, one sealed under another domain, and one
  // with another payload type.
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& row : rows) {
    // A row holds its kind, the envelope's bytes, the peer ID, the sequence number and the
    // addresses joined by commas.
    auto w = words(row);
    ASSERT_EQ(w.size(), 5u);
    const Bytes wire = fromHex(w[1]);
    auto spr = decodeSignedPeerRecord(wire);
    if (w[0] == "record") {
      ASSERT_TRUE(spr) << enumName(spr.error());
      EXPECT_EQ(toString(spr->data.peerId), w[2]);
      EXPECT_EQ(std::to_string(spr->data.seqNo), w[3]);
      std::string addrs;
      for (const auto& a : spr->data.addresses) addrs += (addrs.empty() ? "" : ",") + toString(a.address);
      EXPECT_EQ(addrs, w[4]);
      EXPECT_EQ(encode(spr.value()), wire) << "re-encodes to the same bytes";
    } else if (w[0] == "domain") {
      // The signature covers the domain, so it fails under the peer record's domain. The same
      // bytes open under "other-domain", which shows that the domain alone was the reason.
      EXPECT_EQ(spr.error(), EnvelopeError::EnvelopeInvalidSignature);
      EXPECT_TRUE(Envelope::decode(wire, "other-domain"));
    } else {
      // Here the signature is good and the envelope opens under the record domain. Only the
      // payload type is wrong, and it has an error of its own.
      EXPECT_EQ(spr.error(), EnvelopeError::EnvelopeWrongType);
      EXPECT_TRUE(Envelope::decode(wire, kPeerRecordDomain));
    }
  }

  // Ours there: a record, one of another domain, one of another type.
  auto sk = PrivateKey::fromRaw(Bytes(32, 0x41)).value();
  PeerId pid = PeerId::init(getPublicKey(sk).value()).value();
  std::vector<MultiAddress> addrs{ma("/ip4/10.1.2.3/tcp/4001"), ma("/ip6/::1/udp/9/quic-v1")};
  PeerRecord rec = PeerRecord::init(pid, addrs, 77);
  const Bytes good = encode(initSignedPeerRecord(sk, rec).value());
  const Bytes otherDomain = encode(Envelope::init(sk, kPeerRecordPayloadType, encode(rec), "other-domain").value());
  const Bytes otherType = encode(Envelope::init(sk, Bytes{0x03, 0x02}, encode(rec), kPeerRecordDomain).value());
  // A record that names the peer of key 0x42 but is signed with key 0x41 below. Signature, domain
  // and type are all in order, so only a comparison of the signer with the named peer can refuse
  // it.
  PeerRecord forOther = PeerRecord::init(
      PeerId::init(getPublicKey(PrivateKey::fromRaw(Bytes(32, 0x42)).value()).value()).value(), addrs, 1);
  const Bytes otherPeer = encode(initSignedPeerRecord(sk, forOther).value());
  auto opened = ask("p2p_oracle.mjs", {"spr-open"},
                    toHex(good) + "\n" + toHex(otherDomain) + "\n" + toHex(otherType) + "\n" + toHex(otherPeer) + "\n");
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0], toString(pid) + " 77 /ip4/10.1.2.3/tcp/4001,/ip6/::1/udp/9/quic-v1");
  EXPECT_EQ(opened[1], "ERR");
  EXPECT_EQ(opened[2], "ERR");
  EXPECT_EQ(opened[3], "ERR");
  // Our decoder reports a signer who is not the named peer with the same error as a bad signature.
  EXPECT_EQ(decodeSignedPeerRecord(otherPeer).error(), EnvelopeError::EnvelopeInvalidSignature);
}

TEST(P2pInterop, RngMatchesHmacDrbg) {
  const std::string seedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // HMAC-SHA256 yields 32 bytes at a time, so the sizes lie below, on and just above that block.
  // The generator renews its state after each draw, so both sides must make the same draws in the
  // same order; one long draw would give other bytes.
  const std::vector<size_t> draws{1, 16, 32, 33, 64, 100};
  std::string sizes;
  for (size_t n : draws) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
  auto expected = ask("p2p_oracle.mjs", {"drbg", seedHex, sizes});
  ASSERT_EQ(expected.size(), draws.size());
  auto ctx = orvane::makeRef<orvane::HmacDrbg>();
  const Bytes seed = fromHex(seedHex);
  // The context is seeded directly with the fixed bytes, without system entropy, so that its
  // output can be predicted. This has to happen before the context is wrapped and drawn from.
  br_hmac_drbg_init(&ctx->context, &br_sha256_vtable, seed.data(), seed.size());
  RngRef rng = newBearSslRng(ctx);
  ASSERT_NE(rng, nullptr);
  for (size_t i = 0; i < draws.size(); ++i) EXPECT_EQ(toHex(generateBytes(rng.get(), draws[i])), expected[i]) << i;
}

// A fresh key is checked twice: its DER bytes at fixed offsets against our public key, then the
// whole file by openssl.
TEST(P2pInterop, RsaKeysAgainstOpenssl) {
  RngRef rng = newRng();
  ASSERT_NE(rng, nullptr);
  auto key = RsaPrivateKey::random(rng.get());
  ASSERT_TRUE(key);
  auto der = getBytes(key.value());
  ASSERT_TRUE(der);
  const Bytes& d = der.value();
  // 30 opens a sequence and 82 says that two length bytes follow, so the content begins at offset
  // 4.
  EXPECT_EQ(toHex(Bytes(d.begin(), d.begin() + 2)), "3082");
  // version 0, then the modulus: 385 content bytes, a zero pad and 384 bytes.
  EXPECT_EQ(toHex(Bytes(d.begin() + 4, d.begin() + 7)), "020100");
  EXPECT_EQ(toHex(Bytes(d.begin() + 7, d.begin() + 12)), "0282018100");
  // The modulus has its top bit set. That is why the zero byte is in front of it, as DER would
  // otherwise read the number as negative.
  EXPECT_GE(d[12], 0x80);
  auto pub = getPublicKey(key.value());
  ASSERT_EQ(pub->key.nlen, 384u);
  EXPECT_EQ(toHex(Bytes(pub->key.e, pub->key.e + pub->key.elen)), "010001");
  // The modulus starts at offset 12: 4 bytes of sequence header, 3 for the version, 4 for the
  // integer's header and the zero byte.
  EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 12 + 384), Bytes(pub->key.n, pub->key.n + 384));

  // The process ID in the name keeps test runs at the same time from writing over each other's
  // file.
  auto path = std::filesystem::temp_directory_path() / ("svp_rsa_" + std::to_string(::getpid()) + ".der");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // openssl opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  auto check = svptest::runCommand({"openssl", "rsa", "-inform", "DER", "-in", path.string(), "-check", "-noout"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
  auto modulus = svptest::runCommand({"openssl", "rsa", "-inform", "DER", "-in", path.string(), "-modulus", "-noout"});
  EXPECT_EQ(modulus.exitCode, 0) << modulus.err;
  std::string n = utils::toUpperHex(std::span<const uint8_t>(pub->key.n, pub->key.nlen));
  // openssl prints the modulus in upper case without leading zeros. The top bit is set, so our
  // text of the 384 bytes has none either.
  EXPECT_EQ(modulus.out, "Modulus=" + n + "\n");
  auto text = svptest::runCommand({"openssl", "rsa", "-inform", "DER", "-in", path.string(), "-text", "-noout"});
  EXPECT_NE(text.out.find("publicExponent: 65537 (0x10001)"), std::string::npos);
  // From the write to here there are only EXPECT checks, which do not leave the function. An
  // ASSERT that failed in between would return early and leave the private key file behind.
  std::filesystem::remove(path);
}
