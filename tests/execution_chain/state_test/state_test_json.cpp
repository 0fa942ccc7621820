/*
 * Builds StateTest values from a JSON file, one for each top-level member. Small converters turn
 * single JSON values into words, bytes and fixed-size hashes, and throw when a required field is
 * absent or a number does not fit. The section readers are made of these converters, and
 * loadStateTests runs them in order: the transaction comes before the expected results because the
 * indexes in those are checked against its lists. An error inside a test climbs as an exception to
 * loadStateTests, which adds the file and test name.
 */
#include "state_test_json.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "uint256/io.hpp"
#include "utils/byteutils.hpp"

namespace state_test {
namespace {

using nlohmann::json;

// The result refers into `obj`, which must outlive it. A value that is not an object has no
// members to find, so it too ends in the missing-field error.
const json& field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw std::runtime_error(std::string("missing field ") + name);
  return *it;
}

uint256::UInt256 word(const json& v) { return uint256::parse<256>(v.get<std::string>(), 16); }

uint64_t u64(const json& v) {
  const uint256::UInt256 w = word(v);
  // limbs[0] holds the low 64 bits. Without this check 2^64 would be read as 0.
  if ((w.limbs[1] | w.limbs[2] | w.limbs[3]) != 0) throw std::runtime_error("value past 64 bits: " + v.dump());
  return w.limbs[0];
}

// Transaction quantities may be written "0x:bigint 0x..." and exceed 256
// bits on purpose (an invalid transaction): those read as absent.
std::optional<uint256::UInt256> wideWord(const json& v) {
  std::string text = v.get<std::string>();
  constexpr std::string_view big = "0x:bigint ";
  if (text.starts_with(big)) text = text.substr(big.size());
  // The view points into `text`, so the marker is cut off before the view is taken.
  std::string_view digits(text);
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  // With leading zeros gone, 64 hex digits are exactly 256 bits. A 1 padded to 70 digits still
  // fits, while a 1 followed by 64 zeros is 2^256 and reads as absent.
  if (digits.size() > 64) return std::nullopt;
  return uint256::parse<256>(digits, 16);
}

Bytes bytes(const json& v) { return utils::hexToSeqByte(v.get<std::string>()); }

template <size_t N>
eth::FixedBytes<N> fixed(const json& v) {
  eth::FixedBytes<N> out;
  utils::hexToByteArrayStrict(v.get<std::string>(), out.data);
  return out;
}

WorldState readPre(const json& pre) {
  WorldState state;
  for (const auto& [addr, a] : pre.items()) {
    Account acc;
    acc.nonce = u64(field(a, "nonce"));
    acc.balance = word(field(a, "balance"));
    acc.code = bytes(field(a, "code"));
    for (const auto& [slot, value] : field(a, "storage").items()) {
      const uint256::UInt256 v = word(value);
      // A slot holding zero is the same as no slot in Ethereum state, so storing it would make
      // equal states look different.
      if (!uint256::isZero(v)) acc.storage[uint256::parse<256>(slot, 16)] = v;
    }
    state[fixed<20>(json(addr))] = std::move(acc);
  }
  return state;
}

// Optional members stay unset when their key is missing, so absent can be told from zero;
// difficulty just keeps its default.
Env readEnv(const json& e) {
  Env env;
  env.coinbase = fixed<20>(field(e, "currentCoinbase"));
  if (e.contains("currentDifficulty")) env.difficulty = word(e["currentDifficulty"]);
  if (e.contains("currentRandom")) env.random = fixed<32>(e["currentRandom"]);
  if (e.contains("currentBaseFee")) env.baseFee = word(e["currentBaseFee"]);
  env.gasLimit = u64(field(e, "currentGasLimit"));
  env.number = u64(field(e, "currentNumber"));
  env.timestamp = u64(field(e, "currentTimestamp"));
  if (e.contains("currentExcessBlobGas")) env.excessBlobGas = u64(e["currentExcessBlobGas"]);
  return env;
}

Transaction readTx(const json& t) {
  Transaction tx;
  for (const json& d : field(t, "data")) tx.data.push_back(bytes(d));
  // An oversized quantity still takes its place in the list, so the indexes of the cases keep
  // pointing at the right entries.
  for (const json& g : field(t, "gasLimit")) tx.gasLimit.push_back(wideWord(g));
  for (const json& v : field(t, "value")) tx.value.push_back(wideWord(v));
  if (t.contains("gasPrice")) tx.gasPrice = wideWord(t["gasPrice"]);
  tx.nonce = wideWord(field(t, "nonce"));
  if (t.contains("maxFeePerGas")) {
    // The flag is needed because maxFeePerGas is also empty when the field is there but its number
    // is past 256 bits.
    tx.hasMaxFee = true;
    tx.maxFeePerGas = wideWord(t["maxFeePerGas"]);
    tx.maxPriorityFeePerGas = wideWord(field(t, "maxPriorityFeePerGas"));
  }
  if (t.contains("blobVersionedHashes")) {
    // Set by the key alone, so a blob transaction with an empty hash list is still known as one.
    tx.hasBlobs = true;
    for (const json& h : t["blobVersionedHashes"]) tx.blobVersionedHashes.push_back(fixed<32>(h));
    tx.maxFeePerBlobGas = wideWord(field(t, "maxFeePerBlobGas"));
  }
  if (t.contains("authorizationList")) {
    std::vector<eth::Authorization> list;
    for (const json& a : t["authorizationList"]) {
      eth::Authorization auth;
      auth.chainId = word(field(a, "chainId"));
      auth.address = fixed<20>(field(a, "address"));
      auth.nonce = u64(field(a, "nonce"));
      // Either name will do; "v" is looked up only when "yParity" is missing.
      const uint64_t parity = u64(a.contains("yParity") ? a["yParity"] : field(a, "v"));
      // The cast below would otherwise turn 0x100 into 0.
      if (parity > 0xFF) throw std::runtime_error("authorization y-parity past one byte");
      auth.yParity = static_cast<uint8_t>(parity);
      auth.r = word(field(a, "r"));
      auth.s = word(field(a, "s"));
      list.push_back(auth);
    }
    tx.authorizationList = std::move(list);
  }
  if (t.contains("accessLists")) {
    for (const json& list : t["accessLists"]) {
      if (list.is_null()) {
        // A null entry keeps its position as an absent list, unlike [], which gives a present but
        // empty one.
        tx.accessLists.emplace_back();
        continue;
      }
      AccessList al;
      for (const json& entry : list) {
        AccessListEntry e;
        e.address = fixed<20>(field(entry, "address"));
        for (const json& k : field(entry, "storageKeys")) e.storageKeys.push_back(fixed<32>(k));
        al.push_back(std::move(e));
      }
      tx.accessLists.emplace_back(std::move(al));
    }
    // Access lists are matched to data entries by position, so the counts must agree.
    if (tx.accessLists.size() != tx.data.size()) throw std::runtime_error("accessLists and data differ in length");
  }
  const std::string to = field(t, "to").get<std::string>();
  if (!to.empty()) tx.to = fixed<20>(json(to));
  tx.secretKey = fixed<32>(field(t, "secretKey"));
  if (t.contains("sender")) tx.sender = fixed<20>(t["sender"]);
  return tx;
}

}  // namespace

WorldState readWorldState(const json& accounts) { return readPre(accounts); }
const json& jsonField(const json& obj, const char* name) { return field(obj, name); }
eth::Hash32 jsonHash(const json& v) { return fixed<32>(v); }
eth::Address jsonAddress(const json& v) { return fixed<20>(v); }

// Tests and fork keys come out sorted by name, not in file order, since the JSON library keeps
// object members in a sorted map.
std::vector<StateTest> loadStateTests(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  const json doc = json::parse(in);
  std::vector<StateTest> tests;
  for (const auto& [name, t] : doc.items()) {
    try {
      StateTest st;
      st.name = name;
      st.pre = readPre(field(t, "pre"));
      st.env = readEnv(field(t, "env"));
      st.tx = readTx(field(t, "transaction"));
      for (const auto& [fork, cases] : field(t, "post").items()) {
        for (const json& c : cases) {
          PostCase pc;
          pc.fork = fork;
          const json& idx = field(c, "indexes");
          pc.dataIndex = field(idx, "data").get<size_t>();
          pc.gasIndex = field(idx, "gas").get<size_t>();
          pc.valueIndex = field(idx, "value").get<size_t>();
          // With one data entry only index 0 passes. A negative index becomes a huge size_t in the
          // conversion and is refused here as well.
          if (pc.dataIndex >= st.tx.data.size() || pc.gasIndex >= st.tx.gasLimit.size() ||
              pc.valueIndex >= st.tx.value.size())
            throw std::runtime_error("index past the transaction's lists");
          pc.hash = fixed<32>(field(c, "hash"));
          pc.logs = fixed<32>(field(c, "logs"));
          if (c.contains("expectException")) pc.expectException = c["expectException"].get<std::string>();
          st.post.push_back(std::move(pc));
        }
      }
      tests.push_back(std::move(st));
    } catch (const std::exception& e) {
      // JSON type errors are caught too and leave as runtime_error. One malformed test gives up
      // the whole file, including the tests already read.
      throw std::runtime_error(file.string() + ": " + name + ": " + e.what());
    }
  }
  return tests;
}

}  // namespace state_test
