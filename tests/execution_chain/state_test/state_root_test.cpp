// The hashed-key trie root of the state-test runner against the official
// secure-trie vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "state_root.hpp"
#include "utils/byteutils.hpp"

namespace {

const std::string kTrieTests = std::string(SVP_TESTDATA_DIR) + "/ethereum-tests/TrieTests/";

// Only a prefix at position 0 selects hex: "0x646f" gives two bytes, while "dog" gives its three
// characters.
state_test::Bytes textOrHex(const std::string& s) {
  if (s.rfind("0x", 0) == 0) return utils::hexToSeqByte(s);
  return state_test::Bytes(s.begin(), s.end());
}

}  // namespace

TEST(SecureTrieRoot, OfficialVectors) {
  size_t cases = 0;
  for (const char* file : {"trieanyorder_secureTrie.json", "hex_encoded_securetrie_test.json"}) {
    std::ifstream in(kTrieTests + file);
    ASSERT_TRUE(in) << kTrieTests + file;
    const nlohmann::json doc = nlohmann::json::parse(in);
    for (const auto& [name, t] : doc.items()) {
      std::vector<std::pair<state_test::Bytes, state_test::Bytes>> entries;
      for (const auto& [k, v] : t["in"].items()) {
        state_test::Bytes value = textOrHex(v.get<std::string>());
        // An empty value means the key is absent, and secureTrieRoot leaves it to its caller to
        // drop such entries.
        if (!value.empty()) entries.emplace_back(textOrHex(k), std::move(value));
      }
      EXPECT_EQ(utils::to0xHex(state_test::secureTrieRoot(entries).data), t["root"].get<std::string>())
          << file << ": " << name;
      ++cases;
    }
  }
  // Without this floor, files that parse but hold no cases would pass with nothing compared.
  EXPECT_GE(cases, 10u);
}

// With no accounts, secureTrieRoot returns its constant before encoding a node, so this checks
// that constant against the known digest.
TEST(SecureTrieRoot, EmptyStateIsTheEmptyRoot) {
  EXPECT_EQ(utils::to0xHex(state_test::stateRoot({}).data),
            "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
}
