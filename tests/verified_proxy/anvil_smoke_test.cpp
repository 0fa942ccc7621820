// The execution backend against a real local execution node (the npm
// anvil package), filled with blocks, transactions and logs by ethers:
// everything the engine fetches arrives and decodes, over HTTP and
// WebSocket.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/http/http_fixture.hpp"
#include "verified_proxy/backends/json_rpc_backend.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {
namespace {

using httptest::await;

class AnvilSmokeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto anvil = svptest::interopDir() / "node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
    ASSERT_TRUE(std::filesystem::exists(anvil)) << anvil << " is missing: run npm ci in tests/interop";
    node_ = std::make_unique<httptest::Peer>(
        std::vector<std::string>{anvil.string(), "--host", "127.0.0.1", "--port", "0", "--chain-id", "31337"});
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      std::string line = node_->readLine(30000);
      auto at = line.find("Listening on 127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 23);
    }
    ASSERT_NE(port_, 0) << "the node did not start";
    auto seeded = httptest::runBeside(
        {"node", (svptest::interopDir() / "anvil_seed.mjs").string(), "http://127.0.0.1:" + std::to_string(port_)}, "",
        120);
    ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
    seed_ = nlohmann::json::parse(seeded.out);
    client_ = init(GetParam() + "://127.0.0.1:" + std::to_string(port_)).get();
    auto started = await(start(client_));
    ASSERT_TRUE(started.isOk()) << started.error().errMsg;
  }
  void TearDown() override {
    if (client_) await(stop(client_));
    node_.reset();
  }
  std::unique_ptr<httptest::Peer> node_;
  int port_ = 0;
  nlohmann::json seed_;
  JsonRpcClientRef client_;
};

template <class T>
T valueOf(const orvane::Future<EngineResult<T>>& f) {
  auto r = await(f, 60000);
  if (r.isErr()) ADD_FAILURE() << enumName(r.error().errType) << ": " << r.error().errMsg;
  return r.isOk() ? r.get() : T{};
}

Hash32 hash32(const std::string& hex) { return web3::decodeEth<Hash32>("\"" + hex + "\""); }
Address address(const std::string& hex) { return web3::decodeEth<Address>("\"" + hex + "\""); }
std::string hexOf(const Hash32& h) { return web3::encodeEth(h); }

TEST_P(AnvilSmokeTest, BlocksReceiptsLogsProofsAndCodeDecode) {
  auto b = getExecutionApiBackend(client_);
  EXPECT_EQ(valueOf(b->eth_chainId()), UInt256(31337));

  const auto& call = seed_["calls"][0];
  const uint64_t blockNumber = call["block"].get<uint64_t>();
  auto byNumber = valueOf(b->eth_getBlockByNumber(web3::blockId(blockNumber), true));
  ASSERT_NE(byNumber, nullptr);
  EXPECT_EQ(web3::toU64(byNumber->number), blockNumber);
  EXPECT_EQ(hexOf(byNumber->hash), "\"" + call["blockHash"].get<std::string>() + "\"");
  ASSERT_EQ(byNumber->transactions.size(), 1u);
  ASSERT_EQ(byNumber->transactions[0].kind, web3::TxOrHashKind::tohTx);
  EXPECT_EQ(hexOf(byNumber->transactions[0].tx->hash), "\"" + call["tx"].get<std::string>() + "\"");

  auto byHash = valueOf(b->eth_getBlockByHash(byNumber->hash, false));
  ASSERT_NE(byHash, nullptr);
  EXPECT_EQ(byHash->stateRoot, byNumber->stateRoot);
  ASSERT_EQ(byHash->transactions.size(), 1u);
  EXPECT_EQ(byHash->transactions[0].kind, web3::TxOrHashKind::tohHash);

  auto latest = valueOf(b->eth_getBlockByNumber(web3::blockId("latest"), false));
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(web3::toU64(latest->number), seed_["transfer"]["block"].get<uint64_t>());

  auto receipt = valueOf(b->eth_getTransactionReceipt(hash32(call["tx"])));
  ASSERT_NE(receipt, nullptr);
  ASSERT_EQ(receipt->logs.size(), 1u);
  EXPECT_EQ(receipt->logs[0].topics.at(0).data[0], 0x11);
  EXPECT_EQ(receipt->logs[0].data.size(), 32u);
  EXPECT_EQ(receipt->logs[0].data.back(), 0x2a);

  auto receipts = valueOf(b->eth_getBlockReceipts(web3::blockId(blockNumber)));
  ASSERT_TRUE(receipts.isSome());
  ASSERT_EQ(receipts.get().size(), 1u);
  EXPECT_EQ(receipts.get()[0]->transactionHash, receipt->transactionHash);

  auto tx = valueOf(b->eth_getTransactionByHash(hash32(call["tx"])));
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->input, (Bytes{0x01}));

  auto missing = valueOf(b->eth_getTransactionByHash(hash32("0x" + std::string(64, '7'))));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(valueOf(b->eth_getBlockByNumber(web3::blockId(1000000), false)), nullptr);

  web3::FilterOptions filter;
  filter.fromBlock = results::ok(web3::blockId(0));
  filter.toBlock = results::ok(web3::blockId("latest"));
  filter.address.kind = web3::SingleOrListKind::slkSingle;
  filter.address.single = address(seed_["contract"]);
  auto logs = valueOf(b->eth_getLogs(filter));
  EXPECT_EQ(logs.size(), 2u);

  auto code = valueOf(b->eth_getCode(address(seed_["contract"]), web3::blockId("latest")));
  EXPECT_EQ(code.size(), 0x31u);
  EXPECT_EQ(code[0], 0x60);

  Bytes32 slot0{};
  auto proof = valueOf(b->eth_getProof(address(seed_["contract"]), {slot0}, web3::blockId("latest")));
  EXPECT_FALSE(proof.accountProof.empty());
  ASSERT_EQ(proof.storageProof.size(), 1u);
  EXPECT_EQ(proof.storageProof[0].value, UInt256(1));
  EXPECT_FALSE(proof.storageProof[0].proof.empty());

  web3::TransactionArgs args;
  args.from = results::ok(address(seed_["sender"]));
  args.to = results::ok(address(seed_["contract"]));
  args.data = results::ok(Bytes{0x03});
  auto acl = valueOf(b->eth_createAccessList(args, web3::blockId("latest")));
  EXPECT_GT(web3::toU64(acl.gasUsed), 21000u);

  auto fees = valueOf(b->eth_feeHistory(Quantity{3}, web3::blockId("latest"), {25, 75}));
  EXPECT_EQ(fees.gasUsedRatio.size(), 3u);
  ASSERT_TRUE(fees.reward.isSome());
  EXPECT_EQ(fees.reward.get().size(), 3u);

  auto raw = web3::decodeEth<Bytes>("\"" + seed_["raw"].get<std::string>() + "\"");
  auto sent = valueOf(b->eth_sendRawTransaction(raw));
  EXPECT_EQ(hexOf(sent), "\"" + seed_["rawHash"].get<std::string>() + "\"");
}

INSTANTIATE_TEST_SUITE_P(Transports, AnvilSmokeTest, ::testing::Values("http", "ws"));

}  // namespace
}  // namespace verified_proxy
