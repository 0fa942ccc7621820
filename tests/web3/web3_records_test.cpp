// Table-driven cases of the EthJson record readers and writers. Each row is
// an input, the type it is read as, and what must come back: the exact text
// written ("="), a piece of it ("~"), a piece that must not be in it ("^"),
// or the exact error message ("!").

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "web3/conversions.hpp"

namespace {

using namespace web3;

// The single path that both ends of the table share: the text is read as T and the result is
// written straight back, so one string shows what the reader kept and how the writer spells it. T
// is not deducible from the argument, so it has to be named, as codecs() does for each key.
template <class T>
std::string roundTripText(const std::string& input) {
  // Both calls sit inside the try, so a JsonReaderError from either becomes a result to compare.
  // An exception of another type is not turned into text; it leaves the function and fails the
  // running test.
  try {
    // The decoded value is a temporary that lives until encodeEth returns. Nothing of it is kept
    // between rows, so no row can depend on an earlier one.
    return encodeEth(decodeEth<T>(input));
  } catch (const json_serialization::JsonReaderError& e) {
    // The mark in front keeps a message apart from written JSON, which cannot begin with "!". It
    // is also the mark used in the table, so error rows can be compared without cutting anything
    // off.
    return std::string("!") + e.what();
  }
}

using Codec = std::function<std::string(const std::string&)>;
// Maps the short name in a row to the instantiation that reads that type. Function templates
// cannot be chosen by a string at run time, so a new type needs an entry here before a row can
// name it.
const std::map<std::string, Codec>& codecs() {
  // Built on the first call and kept until the program ends. The Table test takes find() and end()
  // from two separate calls, and those iterators can be compared only because both calls return
  // the same map.
  static const std::map<std::string, Codec> m = {
      {"block", roundTripText<BlockObjectRef>},          {"tx", roundTripText<TransactionObjectRef>},
      {"receipt", roundTripText<ReceiptObjectRef>},      {"receipts", roundTripText<std::vector<ReceiptObjectRef>>},
      {"logs", roundTripText<std::vector<LogObject>>},   {"fee", roundTripText<FeeHistoryResult>},
      {"al", roundTripText<AccessListResult>},           {"proof", roundTripText<ProofResponse>},
      {"args", roundTripText<TransactionArgs>},          {"filter", roundTripText<FilterOptions>},
      {"blocktxs", roundTripText<BlockTransactionsRef>},
  };
  // A reference to the static map, so callers may hold on to iterators into it.
  return m;
}

// The quotes are part of the string, so it can be spliced into a JSON text as a complete value: 64
// digits, or 32 bytes of 0xaa. These constants must stay above the table, since objects in one
// source file are initialized in the order they are defined and the rows copy their text.
const std::string H = "\"0x" + std::string(64, 'a') + "\"";
// A second hash with other digits, so that a row holding both shows which one landed where.
const std::string H2 = "\"0x" + std::string(64, 'b') + "\"";
// Same form as the hashes, with 40 digits for the 20 bytes of an address.
const std::string A = "\"0x" + std::string(40, 'c') + "\"";

// A JSON list of `n` copies of `item`, and then `last` when given.
std::string repeated(const std::string& item, size_t n, const std::string& last = "") {
  // Items are pasted in as they stand, so each must already be valid JSON text, quotes included.
  // For example, repeated("1", 2, "5") gives "[1,1,5]", and n = 0 without a last item gives "[]".
  std::string out = "[";
  // The comma goes in front of each item but the first, which leaves no trailing comma to remove.
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  // This comma is unconditional, so a last item needs n to be at least 1. The filter rows pass "5"
  // here: it is not a string, and reading it would give "string expected", so getting the limit
  // message instead shows that the count is checked before the entry is read.
  if (!last.empty()) out += "," + last;
  return out + "]";
}

// One row of the table. The type must be a key of codecs(), and the expected text must begin with
// one of the four marks, so it can never be empty.
struct Case {
  const char* type;
  std::string input;
  std::string expected;
};

// Limits are tested on both sides or one step past: four topics pass and five fail, 1000 entries
// pass and 1001 fail, 0x10000000000000000 is 2^64 and so one more than a uint64 holds, and 8194
// digits of extraData are 4097 bytes. Some inputs appear twice, with '~' and with '^', to show
// both what is written and what is left out of the same record. Where a member's place in the
// output matters, the piece includes its neighbours or the closing brace.
const Case cases[] = {
    // blocks
    {"block", "null", "=null"},
    {"block", "{\"transactions\":[" + H + ",{\"hash\":" + H2 + "}]}", "~\"transactions\":[" + H + ",{"},
    {"block", R"({"transactions":[null]})", "!'{' expected"},
    {"block", R"({"transactions":[5]})", "!'{' expected"},
    {"block", R"({"transactions":[[]]})", "!'{' expected"},
    {"block", R"({"transactions":{}})", "!'[' expected"},
    {"block", R"({})", "~\"nonce\":null,"},
    {"block", R"({})", "^totalDifficulty"},
    {"block", R"({})", "~\"transactions\":[],\"uncles\":[]}"},
    {"block", R"({"withdrawals":null})", "^withdrawals"},
    {"block", R"({"withdrawals":[]})", "~\"withdrawals\":[]"},
    {"block", R"({"withdrawals":[null]})", "!'{' expected"},
    {"block", R"({"withdrawals":[{"index":"0x1","validatorIndex":"0x2","amount":"0x3","address":)" + A + "}]}",
     "~\"withdrawals\":[{\"index\":\"0x1\",\"validatorIndex\":\"0x2\",\"address\":" + A + ",\"amount\":\"0x3\"}]"},
    {"block", R"({"slotNumber":"0x10"})", "~\"slotNumber\":\"0x10\"}"},
    {"block", R"({"number":"0x10000000000000000"})", "!hex integer out of range: 0x10000000000000000"},
    {"block", "{\"extraData\":\"0x" + std::string(8194, '0') + "\"}", "!hex input too large"},
    // A block read for its transactions alone: the header's members are
    // skipped unread, but the answer must still be JSON, and what is read
    // is held to the block's own rules.
    {"blocktxs", "null", "=null"},
    {"blocktxs",
     "{\"number\":\"0x10000000000000000\",\"logsBloom\":\"0xzz\",\"transactions\":[" + H + ",{\"hash\":" + H2 + "}]}",
     "~{\"transactions\":[" + H + ",{\"blockHash\":null,"},
    {"blocktxs", R"({"logsBloom":[1,,2],"transactions":[]})", "!json value expected, got comma"},
    {"blocktxs", R"({"transactions":[null]})", "!'{' expected"},
    {"blocktxs", R"({"transactions":{}})", "!'[' expected"},
    {"blocktxs", R"({"transactions":[{"hash":"0x12"}]})", "!hex string too short"},
    {"block", R"({"uncles":{}})", "!'[' expected"},
    {"block", "[]", "!'{' expected"},
    // transactions
    {"tx", "null", "=null"},
    {"tx", R"({})",
     "={\"blockHash\":null,\"blockNumber\":null,\"blockTimestamp\":null,\"from\":\"0x" + std::string(40, '0') +
         "\",\"transactionIndex\":null,\"type\":null,\"hash\":\"0x" + std::string(64, '0') +
         "\",\"nonce\":\"0x0\",\"gasPrice\":\"0x0\",\"gas\":\"0x0\",\"to\":null,\"value\":\"0x0\",\"input\":\"0x\","
         "\"v\":\"0x0\",\"r\":\"0x0\",\"s\":\"0x0\"}"},
    {"tx", R"({"type":"0x0","accessList":[]})", "^accessList"},
    {"tx", R"({"type":"0x1","accessList":[],"maxFeePerGas":"0x1"})", "~\"accessList\":[]"},
    {"tx", R"({"type":"0x1","accessList":[],"maxFeePerGas":"0x1"})", "^maxFeePerGas"},
    {"tx", R"({"type":"0x2","maxFeePerBlobGas":"0x1"})", "^maxFeePerBlobGas"},
    {"tx",
     R"({"type":"0x2","blockHash":)" + H + R"(,"blockNumber":"0x1","blockTimestamp":"0x2","chainId":"0x1","from":)" +
         A + R"(,"transactionIndex":"0x0","hash":)" + H2 + R"(,"nonce":"0x1","gasPrice":"0x2","gas":"0x3","to":)" + A +
         R"(,"value":"0x4","input":"0x","accessList":[],"maxPriorityFeePerGas":"0x5","maxFeePerGas":"0x6","yParity":"0x1","v":"0x1","r":"0x7","s":"0x8"})",
     "={\"blockHash\":" + H + ",\"blockNumber\":\"0x1\",\"blockTimestamp\":\"0x2\",\"chainId\":\"0x1\",\"from\":" + A +
         ",\"transactionIndex\":\"0x0\",\"type\":\"0x2\",\"hash\":" + H2 +
         ",\"nonce\":\"0x1\",\"gasPrice\":\"0x2\",\"gas\":\"0x3\",\"to\":" + A +
         ",\"value\":\"0x4\",\"input\":\"0x\",\"accessList\":[],\"maxPriorityFeePerGas\":\"0x5\",\"maxFeePerGas\":"
         "\"0x6\",\"yParity\":\"0x1\",\"v\":\"0x1\",\"r\":\"0x7\",\"s\":\"0x8\"}"},
    {"tx",
     R"({"type":"0x6","gas":"0x5","nonce":"0x9","nonceKeys":["0x0"],"blobVersionedHashes":[],"frames":[{"mode":"0x1","flags":"0x0","gasLimit":"0x10","stateGasLimit":"0x0","value":"0x0","data":"0x"}]})",
     "~\"blobVersionedHashes\":[],\"nonce\":\"0x9\",\"frames\":[{\"mode\":\"0x1\",\"flags\":\"0x0\",\"target\":null,"
     "\"gasLimit\":\"0x10\",\"stateGasLimit\":\"0x0\",\"value\":\"0x0\",\"data\":\"0x\"}],\"nonceKeys\":[\"0x0\"]"},
    {"tx", R"({"type":"0x6","gas":"0x5"})", "^\"gas\""},
    {"tx",
     R"({"type":"0x4","authorizationList":[{"chainId":"0x1","address":)" + A +
         R"(,"nonce":"0x2","yParity":"0x1b","r":"0x3","s":"0x4"}]})",
     "~\"authorizationList\":[{\"chainId\":\"0x1\",\"address\":" + A +
         ",\"nonce\":\"0x2\",\"yParity\":\"0x1b\",\"r\":\"0x3\",\"s\":\"0x4\"}]"},
    {"tx", R"({"type":"0x1","accessList":[null]})", "!'{' expected"},
    {"tx", R"({"type":"0x1","accessList":{}})", "!'[' expected"},
    {"tx", R"({"type":"0x1","accessList":[{"address":)" + A + R"(,"storageKeys":[")" + std::string(64, '1') + "\"]}]}",
     "~\"accessList\":[{\"address\":" + A + ",\"storageKeys\":[\"0x" + std::string(64, '1') + "\"]}]"},
    {"tx", R"({"blobVersionedHashes":[")" + std::string(64, '1') + "\"]}", "!hex string without 0x prefix"},
    {"tx", R"({"nonce":"0x1","nonce":"0x2","to":null})", "~\"nonce\":\"0x2\""},
    {"tx", R"({"Nonce":"0x1","extra":{"a":[1,2]}})", "~\"nonce\":\"0x0\""},
    {"tx", "5", "!'{' expected"},
    // receipts and logs
    {"receipt", "null", "=null"},
    {"receipt", R"({"root":)" + H + R"(,"status":"0x1"})", "~\"root\":" + H + ",\"status\":\"0x1\"}"},
    {"receipt", R"({})", "~\"to\":null,"},
    {"receipt", R"({})", "~\"contractAddress\":null,\"logs\":[],"},
    {"receipt", R"({})", "^payer"},
    {"receipt", R"({"logs":null})", "~\"logs\":[]"},
    {"receipt", R"({"logs":{}})", "!'[' expected"},
    {"receipt", R"({"logs":[null]})", "!'{' expected"},
    {"receipt", R"({"frameReceipts":null})", "^frameReceipts"},
    {"receipt", R"({"frameReceipts":[]})", "~\"frameReceipts\":[]}"},
    {"receipt", R"({"frameReceipts":[{"status":"0x1","gasUsed":"0x2","stateGasUsed":"0x3","logs":[{"data":"0x01"}]}]})",
     "~\"frameReceipts\":[{\"status\":\"0x1\",\"gasUsed\":\"0x2\",\"stateGasUsed\":\"0x3\",\"logs\":[{\"address\":"
     "\"0x" +
         std::string(40, '0') + "\",\"topics\":[],\"data\":\"0x01\"}]}]"},
    {"receipts", "[{},{}]", "~},{"},
    {"receipts", "[{},null]", "!'{' expected"},
    {"receipts", "null", "!'[' expected"},
    {"logs", "null", "!'[' expected"},
    {"logs", "[]", "=[]"},
    {"logs", R"([{"data":"0x"}])",
     "=[{\"removed\":false,\"logIndex\":null,\"transactionIndex\":null,\"transactionHash\":null,\"blockHash\":null,"
     "\"blockNumber\":null,\"blockTimestamp\":null,\"address\":\"0x" +
         std::string(40, '0') + "\",\"data\":\"0x\",\"topics\":[]}]"},
    {"logs", R"([{"removed":true}])", "~\"removed\":true"},
    {"logs", R"([{"removed":"true"}])", "!boolean value expected"},
    {"logs", R"([{"removed":1}])", "!boolean value expected"},
    {"logs", R"([{"topics":null}])", "~\"topics\":[]"},
    // fee history
    {"fee", R"({"oldestBlock":"0x1","gasUsedRatio":[0.3],"baseFeePerGas":[]})",
     "={\"oldestBlock\":\"0x1\",\"baseFeePerGas\":[],\"baseFeePerBlobGas\":[],\"gasUsedRatio\":[0.3],"
     "\"blobGasUsedRatio\":[]}"},
    {"fee", R"({"reward":null})", "^reward"},
    {"fee", R"({"reward":[]})", "~\"reward\":[]}"},
    {"fee", R"({"reward":[["0x01","0x2"],[]]})", "~\"reward\":[[\"0x1\",\"0x2\"],[]]}"},
    {"fee", R"({"reward":[null]})", "!'[' expected"},
    {"fee", R"({"gasUsedRatio":["0.5"]})", "!number expected"},
    // access-list results and proofs
    {"al", R"({"error":null,"gasUsed":"0x5"})", "={\"accessList\":[],\"gasUsed\":\"0x5\"}"},
    {"al", R"({"error":"execution reverted"})", "~\"error\":\"execution reverted\","},
    {"al", R"({"error":5})", "!string expected"},
    {"al", R"({"error":x})", "!unknown character"},
    {"proof", R"({"storageProof":[null]})", "!'{' expected"},
    {"proof", R"({"nonce":"0x1","futureMember":[1]})", "~\"nonce\":\"0x1\""},
    {"proof", R"({"storageProof":[{"key":"0x01","value":"0x0","proof":["0xf8"]}]})",
     "~\"storageProof\":[{\"key\":\"0x1\",\"value\":\"0x0\",\"proof\":[\"0xf8\"]}]}"},
    // call arguments
    // A request leaves absent members out: a strict server reads null as given.
    {"args", R"({})", "={}"},
    {"args", R"({"to":null,"gas":"0x5"})", "={\"gas\":\"0x5\"}"},
    {"args", R"({"data":"0x01","input":"0x02"})", "~\"data\":\"0x01\""},
    {"args", R"({"data":"0x01","input":"0x02"})", "^input"},
    {"args", R"({"input":"0x"})", "~\"input\":\"0x\""},
    {"args", R"({"to":")" + std::string(40, 'c') + "\"}", "~\"to\":" + A},
    {"args", R"({"gas":5})", "!string expected"},
    {"args", R"({"value":5})", "!Expected string for UInt256, got=Number"},
    {"args", R"({"GasPrice":"0x5"})", "^gasPrice"},
    {"args", R"({"commitments":[")" + std::string(96, 'd') + "\"]}",
     "~\"commitments\":[\"0x" + std::string(96, 'd') + "\"]"},
    // log filters
    {"filter", R"({})", "={}"},
    {"filter", R"({"fromBlock":"0x1","address":null,"topics":[],"blockHash":null})", "={\"fromBlock\":\"0x1\"}"},
    {"filter", "{\"address\":" + A + "}", "={\"address\":" + A + "}"},
    {"filter", R"({"address":[]})", "={\"address\":[]}"},
    {"filter", R"({"address":5})", "!TopicOrList unexpected token kind =Number"},
    {"filter", R"({"address":[5]})", "!string expected"},
    {"filter", "{\"topics\":[null," + H + ",[" + H + "," + H2 + "]]}",
     "~\"topics\":[null," + H + ",[" + H + "," + H2 + "]]"},
    {"filter", "{\"topics\":[\"" + std::string(64, 'a') + "\"]}", "~\"topics\":[" + H + "]"},
    {"filter", "{\"topics\":" + H + "}", "!'[' expected"},
    {"filter", R"({"topics":[true]})", "!TopicOrList unexpected token kind =Bool"},
    {"filter", R"({"topics":null})", "={}"},
    {"filter", "{\"blockHash\":\"" + std::string(64, 'a') + "\"}", "!hex string without 0x prefix"},
    {"filter", R"({"fromBlock":"latest","toBlock":"0x10"})", "={\"fromBlock\":\"latest\",\"toBlock\":\"0x10\"}"},
    {"filter", R"({"fromBlock":1})", "!RtBlockIdentifier: string or object expected"},
    // record punctuation and comments
    {"filter", R"({/* c */ "fromBlock": "latest", // c
       })",
     "~\"fromBlock\":\"latest\""},
    {"filter", R"({,"fromBlock":"latest"})", "!first array/table element missing"},
    {"filter", R"({"fromBlock":"latest",,})", "!json value expected, got comma"},
    {"filter", R"({"fromBlock":"latest" "toBlock":"latest"})", "!',' expected"},
    {"filter", R"({"fromBlock" "latest"})", "!':' expected"},
    {"filter", R"({"fromBlock":"latest")", "!'}' expected"},
    // Filters larger than execution clients take are refused at the first
    // entry too many: what follows it is never read.
    {"filter", R"({"topics":[null,null,null,null]})", "={\"topics\":[null,null,null,null]}"},
    {"filter", R"({"topics":[null,null,null,null,null]})", "!exceed max topics"},
    {"filter", R"({"topics":[null,null,null,null,true]})", "!exceed max topics"},
    {"filter", "{\"topics\":[" + repeated(H, 1000) + "]}", "~\"topics\":[[" + H + ","},
    {"filter", "{\"topics\":[" + repeated(H, 1001) + "]}", "!exceed max topics"},
    {"filter", "{\"topics\":[null," + repeated(H, 1000, "5") + "]}", "!exceed max topics"},
    {"filter", "{\"address\":" + repeated(A, 1000) + "}", "~\"address\":[" + A + ","},
    {"filter", "{\"address\":" + repeated(A, 1001) + "}", "!exceed max addresses"},
    {"filter", "{\"address\":" + repeated(A, 1000, "5") + "}", "!exceed max addresses"},
};

// Runs each row through its codec and lets the first character of the expected text pick the
// comparison. Mismatches are EXPECT failures, so one bad row does not hide those after it, and
// each prints its type and input to identify the row.
TEST(Web3Records, Table) {
  for (const Case& c : cases) {
    // Looked up per row rather than stored in it, which keeps the rows plain data.
    auto it = codecs().find(c.type);
    // Stops the test on a misspelt type, because the next line would otherwise dereference the end
    // iterator.
    ASSERT_NE(it, codecs().end()) << c.type;
    // Holds either JSON or "!" with a message; the reader's own exceptions do not get this far.
    std::string got = it->second(c.input);
    // Drops the mark without copying. The view points into the row's own string, which outlives
    // the loop. On an empty expected text substr(1) would throw, so the mark is required.
    std::string_view want = std::string_view(c.expected).substr(1);
    // The mark decides which of `want` and the whole expected text is compared.
    switch (c.expected[0]) {
      case '=': EXPECT_EQ(got, want) << c.type << " " << c.input; break;
      // Compared with the mark still on, since roundTripText puts the same "!" in front of its
      // message. The message must match in full, so a change of wording in the reader has to be
      // carried into these rows.
      case '!': EXPECT_EQ(got, c.expected) << c.type << " " << c.input; break;
      // The found piece may stand anywhere, so `got` is printed as well; the row alone would not
      // show what was written.
      case '~': EXPECT_NE(got.find(want), std::string::npos) << c.type << " " << c.input << "\n got " << got; break;
      case '^': EXPECT_EQ(got.find(want), std::string::npos) << c.type << " " << c.input << "\n got " << got; break;
      // Catches a row written without a mark. FAIL returns from the test, so the rows after it are
      // not run.
      default: FAIL() << "bad row " << c.expected;
    }
  }
}

// Checks the decoded records themselves, since some states cannot be told apart by their text:
// which kind a list entry was given, or whether a member is absent or present but empty.
TEST(Web3Records, ReadValues) {
  // A transaction list may mix bare hashes with full objects, and the reader decides entry by
  // entry. The empty withdrawals list is there to be told apart from a missing one.
  auto b = decodeEth<BlockObjectRef>("{\"transactions\":[" + H + ",{\"hash\":" + H2 + "}],\"withdrawals\":[]}");
  // An input of null is a legal block and is written back as null, so the reference is checked
  // before it is followed.
  ASSERT_TRUE(b);
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(b->transactions.size(), 2u);
  EXPECT_EQ(b->transactions[0].kind, TxOrHashKind::tohHash);
  EXPECT_EQ(b->transactions[1].kind, TxOrHashKind::tohTx);
  // The object behind an entry is held through something that can be empty, so it is checked
  // before the hash is read through it.
  ASSERT_TRUE(b->transactions[1].tx);
  // H2 is 64 times the digit b, so its first byte is 0xb << 4 | 0xb, which is 0xbb.
  EXPECT_EQ(b->transactions[1].tx->hash[0], 0xbb);
  // Present and empty: the first half checks that the member was seen, the second that nothing was
  // put in it.
  EXPECT_TRUE(b->withdrawals && b->withdrawals->empty());

  // A null member leaves the field as it was; the last of a repeated member wins.
  auto t = decodeEth<TransactionObjectRef>(R"({"to":null,"accessList":[],"accessList":null,"gas":"0x1","gas":"0x2"})");
  // Here null meets a field that was never set, so it stays unset.
  EXPECT_FALSE(t->to);
  // The first accessList sets an empty list and the later null does not clear it, so the list is
  // still there.
  EXPECT_TRUE(t->accessList && t->accessList->empty());
  // Both values are given and read in order, 1 and then 2, so 2 remains.
  EXPECT_EQ(toU64(t->gas), 2u);

  // One filter with the three forms a topic position can take: null, a single hash and a list.
  auto f = decodeEth<FilterOptions>("{\"topics\":[null," + H + ",[" + H + "]]}");
  // The null still takes up a place. Topics are matched by position, so dropping it would move the
  // hash from the second position to the first.
  ASSERT_EQ(f.topics.size(), 3u);
  EXPECT_EQ(f.topics[0].kind, SingleOrListKind::slkNull);
  EXPECT_EQ(f.topics[1].kind, SingleOrListKind::slkSingle);
  // A list of one hash stays a list and is not folded into the single form.
  EXPECT_EQ(f.topics[2].kind, SingleOrListKind::slkList);

  // Both members are kept apart when read, although the table shows that only data is written when
  // both are given.
  auto a = decodeEth<TransactionArgs>(R"({"input":"0x","data":"0x1234"})");
  // "0x" is a value of no bytes, which differs from a missing member; the pointer-like check comes
  // first so that empty() has something to act on.
  EXPECT_TRUE(a.input && a.input->empty());
  // The four digits 1234 make two bytes.
  EXPECT_EQ(a.data->size(), 2u);
}

// Empty records cost three bytes of input each but hundreds of bytes once
// decoded: a server sending megabytes of them must not exhaust memory.
TEST(Web3Records, InputsBuiltToBlowUpAreRefused) {
  // Grows to 200000 pairs of braces and 199999 commas, 599999 characters in all.
  std::string many;
  // The first item goes in without a comma, as the reader refuses a list that starts with one.
  for (int i = 0; i < 200000; ++i) many += i == 0 ? "{}" : ",{}";
  // The same items in two settings: as transactions inside a block and as a bare list of logs, so
  // the limit is shown to hold for nested and for top-level lists.
  for (const std::string& text : {"{\"transactions\":[" + many + "]}", "[" + many + "]"}) {
    try {
      // The first character tells the two texts apart, '[' for the logs and '{' for the block. The
      // result is discarded, since only the refusal counts.
      if (text[0] == '[') (void)decodeEth<std::vector<LogObject>>(text);
      else (void)decodeEth<BlockObjectRef>(text);
      // Reached only if the read finished. Just the first 20 characters are printed, because the
      // whole text would flood the log.
      ADD_FAILURE() << "accepted " << text.substr(0, 20);
    } catch (const json_serialization::UnexpectedValueError& e) {
      // Searches for the piece instead of comparing the whole, which leaves room for other details
      // in the message.
      EXPECT_NE(std::string(e.what()).find("decoded value too large for the size of its input"), std::string::npos)
          << e.what();
    }
  }
  // A few empty records stay within the allowance every input gets.
  EXPECT_EQ(decodeEth<BlockObjectRef>("{\"transactions\":[{},{},{}]}")->transactions.size(), 3u);
}

}  // namespace
