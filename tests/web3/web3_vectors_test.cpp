// Every result of the execution-apis conformance exchanges that is one of the
// API records decodes, re-encodes and compares equal, as a JSON value, to the
// server's original. Request parameters that are call arguments or log
// filters make the same round trip.
//
// Normalisation: a member whose value is null is treated as absent on both
// sides, because the writers spell some absent fields as null ("to",
// "contractAddress", the log position members, the filter's block range)
// while servers leave them out. Request parameters: a filter without
// "topics" is written with "topics": [], call arguments lose the "type"
// member they do not have, and only one of "data" and "input" is written
// back; simulated blocks are compared without their "calls" member, whose
// logs are compared on their own. Nothing else is normalised: member order is
// free in JSON, numbers compare by value.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/support.hpp"
#include "web3/conversions.hpp"
#include "web3/eth_api_results.hpp"

namespace {

using nlohmann::json;
using namespace web3;

json dropNulls(const json& j) {
  if (j.is_object()) {
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_null()) out[it.key()] = dropNulls(it.value());
    }
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& e : j) out.push_back(dropNulls(e));
    return out;
  }
  return j;
}

template <class T>
void roundTrip(const std::string& where, const std::string& text) {
  T value = decodeEth<T>(text);
  std::string written = encodeEth(value);
  json a = dropNulls(json::parse(text));
  json b = dropNulls(json::parse(written));
  EXPECT_EQ(a, b) << where << "\noriginal: " << text.substr(0, 2000) << "\nwritten:  " << written.substr(0, 2000);
}

// The server's result text, as the server wrote it: the result member is the
// last member of every response in these files.
std::string rawResult(const std::string& line) {
  auto pos = line.find("\"result\":");
  if (pos == std::string::npos) return {};
  auto end = line.rfind('}');
  return line.substr(pos + 9, end - pos - 9);
}

struct Counts {
  std::map<std::string, int> byMethod;
};

void checkResult(const std::string& method, const std::string& where, const std::string& result, Counts& c) {
  if (result.empty() || result == "null") return;
  if (method == "eth_getBlockByHash" || method == "eth_getBlockByNumber") {
    roundTrip<BlockObjectRef>(where, result);
  } else if (method.rfind("eth_getTransactionBy", 0) == 0) {
    roundTrip<TransactionObjectRef>(where, result);
  } else if (method == "eth_getTransactionReceipt") {
    roundTrip<ReceiptObjectRef>(where, result);
  } else if (method == "eth_getBlockReceipts") {
    roundTrip<std::vector<ReceiptObjectRef>>(where, result);
  } else if (method == "eth_getLogs") {
    roundTrip<std::vector<LogObject>>(where, result);
  } else if (method == "eth_getProof") {
    roundTrip<ProofResponse>(where, result);
  } else if (method == "eth_feeHistory") {
    roundTrip<FeeHistoryResult>(where, result);
  } else if (method == "eth_createAccessList") {
    roundTrip<AccessListResult>(where, result);
  } else if (method == "eth_simulateV1") {
    // Simulated blocks carry a "calls" member that is no block field; each
    // call's logs are log records of their own.
    for (json b : json::parse(result)) {
      if (b.contains("calls")) {
        for (const auto& call : b["calls"]) {
          if (call.contains("logs")) roundTrip<std::vector<LogObject>>(where + " (call logs)", call["logs"].dump());
        }
        b.erase("calls");
      }
      roundTrip<BlockObjectRef>(where, b.dump());
    }
  } else {
    return;
  }
  ++c.byMethod[method];
}

void checkParams(const std::string& method, const std::string& where, const json& params, Counts& c) {
  if (!params.is_array() || params.empty() || !params[0].is_object()) return;
  std::string p0 = params[0].dump();
  if (method == "eth_getLogs") {
    // The filter writer leaves out what is absent, an empty topic list too.
    json j = params[0];
    if (j.contains("topics") && j["topics"].empty()) j.erase("topics");
    FilterOptions f = decodeEth<FilterOptions>(p0);
    EXPECT_EQ(dropNulls(j), dropNulls(json::parse(encodeEth(f)))) << where << " (params)";
  } else if (method == "eth_call" || method == "eth_estimateGas" || method == "eth_createAccessList") {
    json j = params[0];
    // Only one call-data member is written back; "data" wins when both are given.
    if (j.contains("data") && j.contains("input")) j.erase("input");
    // Call arguments have no transaction type member; it is skipped on reading.
    j.erase("type");
    TransactionArgs a = decodeEth<TransactionArgs>(p0);
    json b = dropNulls(json::parse(encodeEth(a)));
    EXPECT_EQ(dropNulls(j), b) << where << " (params)";
  } else {
    return;
  }
  ++c.byMethod[method + " params"];
}

TEST(Web3Vectors, ExecutionApisRoundTrip) {
  auto root = svptest::testdataDir() / "execution-apis" / "tests";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  Counts c;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".io") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::string method;
    json params;
    while (std::getline(in, line)) {
      std::string where = entry.path().lexically_relative(root).string();
      if (line.rfind(">> ", 0) == 0) {
        json req = json::parse(line.substr(3));
        method = req.value("method", "");
        params = req.contains("params") ? req["params"] : json();
        try {
          checkParams(method, where, params, c);
        } catch (const std::exception& e) {
          ADD_FAILURE() << where << " params: " << e.what();
        }
      } else if (line.rfind("<< ", 0) == 0) {
        try {
          checkResult(method, where, rawResult(line.substr(3)), c);
        } catch (const std::exception& e) {
          ADD_FAILURE() << where << ": " << e.what();
        }
      }
    }
  }
  // The suite holds each kind; an empty count means the files were not seen.
  for (const char* m :
       {"eth_getBlockByHash", "eth_getBlockByNumber", "eth_getTransactionByHash", "eth_getTransactionReceipt",
        "eth_getBlockReceipts", "eth_getLogs", "eth_getProof", "eth_feeHistory", "eth_createAccessList",
        "eth_simulateV1", "eth_getLogs params", "eth_call params"}) {
    EXPECT_GT(c.byMethod[m], 0) << m;
  }
  for (const auto& [m, n] : c.byMethod) std::cout << m << ": " << n << "\n";
}

// Every full block of the exchanges, read for its transactions alone, holds
// the transactions its whole reading holds, in order, field for field.
TEST(Web3Vectors, FullBlocksReadForTheirTransactionsAlone) {
  auto root = svptest::testdataDir() / "execution-apis" / "tests";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  size_t blocks = 0;
  for (const char* method : {"eth_getBlockByHash", "eth_getBlockByNumber"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / method)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("<< ", 0) != 0) continue;
        const std::string result = rawResult(line.substr(3));
        if (result.find("\"transactions\":[{") == std::string::npos) continue;
        const std::string where = entry.path().filename().string();
        auto whole = decodeEth<BlockObjectRef>(result);
        auto lean = decodeEth<BlockTransactionsRef>(result);
        ASSERT_TRUE(whole && lean) << where;
        ASSERT_FALSE(whole->transactions.empty()) << where;
        EXPECT_EQ(encodeEth(lean->transactions), encodeEth(whole->transactions)) << where;
        ++blocks;
      }
    }
  }
  EXPECT_GT(blocks, 0u);
}

// What the receipts root covers of a receipt, as a whole reading of it holds
// it (a null entry stays none).
std::string coveredText(const ReceiptListOpt& whole) {
  if (!whole) return "none";
  std::string out;
  for (const auto& rx : *whole) {
    if (!rx) {
      out += "null;";
      continue;
    }
    ReceiptContent c{rx->type,      rx->status, rx->cumulativeGasUsed, {},
                     rx->logsBloom, rx->root,   rx->depositNonce,      rx->depositReceiptVersion};
    for (const auto& lg : rx->logs) c.logs.push_back(Log{lg.address, lg.topics, lg.data});
    out += encodeEth(c) + ";";
  }
  return out;
}
std::string coveredText(const ReceiptContentsOpt& lean) {
  if (!lean) return "none";
  std::string out;
  for (const auto& c : *lean) out += c ? encodeEth(*c) + ";" : "null;";
  return out;
}

// Every block's receipts of the exchanges, read for what the receipts root
// covers, hold what their whole reading holds of it, receipt for receipt and
// log for log.
TEST(Web3Vectors, BlockReceiptsReadForWhatTheRootCovers) {
  auto dir = svptest::testdataDir() / "execution-apis" / "tests" / "eth_getBlockReceipts";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t lists = 0, logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("<< ", 0) != 0) continue;
      const std::string result = rawResult(line.substr(3));
      if (result.empty()) continue;  // an error answer
      const auto whole = decodeResult<ReceiptListOpt>(JsonString{result});
      const auto lean = decodeResult<ReceiptContentsOpt>(JsonString{result});
      EXPECT_EQ(coveredText(lean), coveredText(whole)) << entry.path().filename();
      if (lean) {
        ++lists;
        for (const auto& c : *lean) logs += c ? c->logs.size() : 0;
      }
    }
  }
  EXPECT_GT(lists, 0u);
  EXPECT_GT(logs, 0u);
}

// Receipts read for what the root covers: the members a server names beside
// it are skipped unread whatever they hold, a null list is none and a null
// entry is a receipt missing; what is read is checked as the whole reading
// checks it.
TEST(Web3Vectors, ReceiptContentsSkipWhatTheRootDoesNotCover) {
  const std::string bloom = "\"0x" + std::string(512, '0') + "\"";
  const std::string topic = "\"0x" + std::string(64, '1') + "\"";
  const std::string log = R"({"blockHash":7,"logIndex":{"x":[1,2]},"address":"0x)" + std::string(40, 'e') +
                          R"(","topics":[)" + topic + R"(],"data":"0x2a","transactionIndex":"no","removed":"maybe"})";
  const std::string receipt = R"({"transactionHash":[],"from":false,"status":"0x1","type":"0x2","logs":[)" + log +
                              R"(],"cumulativeGasUsed":"0x5208","logsBloom":)" + bloom + R"(,"gasUsed":{}})";
  const auto read = decodeResult<ReceiptContentsOpt>(JsonString{"[" + receipt + ",null]"});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  ASSERT_TRUE((*read)[0]);
  EXPECT_FALSE((*read)[1]);
  const ReceiptContent& c = *(*read)[0];
  EXPECT_EQ(toU64(*c.type), 2u);
  EXPECT_EQ(toU64(*c.status), 1u);
  EXPECT_EQ(toU64(c.cumulativeGasUsed), 0x5208u);
  ASSERT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.logs[0].address.data[0], 0xee);
  ASSERT_EQ(c.logs[0].topics.size(), 1u);
  EXPECT_EQ(c.logs[0].topics[0].data[31], 0x11);
  EXPECT_EQ(c.logs[0].data, Bytes{0x2a});
  EXPECT_FALSE(decodeResult<ReceiptContentsOpt>(JsonString{"null"}));
  // What is read is held to its type: a short topic, an odd bloom, a receipt
  // that is not an object.
  for (const std::string& bad : {"[" + receipt.substr(0, receipt.find(topic)) + "\"0x11\"" +
                                     receipt.substr(receipt.find(topic) + topic.size()) + "]",
                                 std::string(R"([{"logsBloom":"0x00"}])"), std::string("[7]"), std::string("{}")}) {
    EXPECT_THROW(decodeResult<ReceiptContentsOpt>(JsonString{bad}), json_rpc::ResultDecodeError) << bad;
  }
}

// The storage keys of each eth_getProof request, read and written back as
// the proxy names them in its answer, are the keys the server's answer
// names: a key shorter than 32 bytes ("0x00") comes back as a quantity.
TEST(Web3Vectors, ProofKeysAnswerAsTheServerNamesThem) {
  auto dir = svptest::testdataDir() / "execution-apis" / "tests" / "eth_getProof";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t keys = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    json asked;
    while (std::getline(in, line)) {
      if (line.rfind(">> ", 0) == 0) asked = json::parse(line.substr(3))["params"][1];
      if (line.rfind("<< ", 0) != 0) continue;
      const json answer = json::parse(line.substr(3))["result"]["storageProof"];
      const auto read = decodeEth<std::vector<StorageKey>>(asked.dump());
      ASSERT_EQ(read.size(), answer.size()) << entry.path();
      for (size_t i = 0; i < read.size(); ++i, ++keys)
        EXPECT_EQ(json::parse(encodeEth(read[i])), answer[i]["key"]) << entry.path() << " " << asked[i];
    }
  }
  EXPECT_GT(keys, 0u);
}

}  // namespace
