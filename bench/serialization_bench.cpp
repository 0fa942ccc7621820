// JSON reading and writing of a ~1 MB eth_getBlockByNumber answer, beside
// nlohmann-json (DOM) and simdjson (DOM); snappy beside the reference
// library on a 64 KiB text block; CRC-32C.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <snappy-c.h>

#include <nlohmann/json.hpp>
#include <random>

#include "json_serialization/json.hpp"
#include "snappy/snappy.hpp"

namespace {

// Builds one random block answer as typed records, encodes it once, and feeds that same text to
// the JSON parsers, so their rates can be compared. The records pair plain string members with
// JSON keys through SVP_RECORD. block(), blockText() and textBlock() form a chain of lazily built
// statics: the record, its JSON, and the first 64 KiB of that JSON, which the snappy benchmarks
// use as input. Each benchmark fetches its input before its timed loop, so building it is not
// measured. The CRC benchmarks use fresh random bytes instead.
struct AccessListEntry {
  std::string address;
  std::vector<std::string> storageKeys;
};
SVP_RECORD(AccessListEntry, field("address", &AccessListEntry::address),
           field("storageKeys", &AccessListEntry::storageKeys));

// makeBlock fills this by position, so member order matters: nearly all members are strings, and
// swapping two would still compile but put values under the wrong keys. The SVP_RECORD list has
// its own order, with accessList before chainId, while here accessList comes last.
struct Tx {
  std::string blockHash, blockNumber, from, gas, gasPrice, maxFeePerGas, maxPriorityFeePerGas, hash, input, nonce, to,
      transactionIndex, value, type, chainId, v, r, s, yParity;
  std::vector<AccessListEntry> accessList;
};
SVP_RECORD(Tx, field("blockHash", &Tx::blockHash), field("blockNumber", &Tx::blockNumber), field("from", &Tx::from),
           field("gas", &Tx::gas), field("gasPrice", &Tx::gasPrice), field("maxFeePerGas", &Tx::maxFeePerGas),
           field("maxPriorityFeePerGas", &Tx::maxPriorityFeePerGas), field("hash", &Tx::hash),
           field("input", &Tx::input), field("nonce", &Tx::nonce), field("to", &Tx::to),
           field("transactionIndex", &Tx::transactionIndex), field("value", &Tx::value), field("type", &Tx::type),
           field("accessList", &Tx::accessList), field("chainId", &Tx::chainId), field("v", &Tx::v), field("r", &Tx::r),
           field("s", &Tx::s), field("yParity", &Tx::yParity));

struct Withdrawal {
  std::string index, validatorIndex, address, amount;
};
SVP_RECORD(Withdrawal, field("index", &Withdrawal::index), field("validatorIndex", &Withdrawal::validatorIndex),
           field("address", &Withdrawal::address), field("amount", &Withdrawal::amount));

// Also filled by position in makeBlock; the empty braces there stand for transactions, uncles and
// withdrawals, so a new member needs a value at the matching place.
struct Block {
  std::string baseFeePerGas, difficulty, extraData, gasLimit, gasUsed, hash, logsBloom, miner, mixHash, nonce, number,
      parentHash, receiptsRoot, sha3Uncles, size, stateRoot, timestamp;
  std::vector<Tx> transactions;
  std::string transactionsRoot;
  std::vector<std::string> uncles;
  std::vector<Withdrawal> withdrawals;
  std::string withdrawalsRoot;
};
SVP_RECORD(Block, field("baseFeePerGas", &Block::baseFeePerGas), field("difficulty", &Block::difficulty),
           field("extraData", &Block::extraData), field("gasLimit", &Block::gasLimit),
           field("gasUsed", &Block::gasUsed), field("hash", &Block::hash), field("logsBloom", &Block::logsBloom),
           field("miner", &Block::miner), field("mixHash", &Block::mixHash), field("nonce", &Block::nonce),
           field("number", &Block::number), field("parentHash", &Block::parentHash),
           field("receiptsRoot", &Block::receiptsRoot), field("sha3Uncles", &Block::sha3Uncles),
           field("size", &Block::size), field("stateRoot", &Block::stateRoot), field("timestamp", &Block::timestamp),
           field("transactions", &Block::transactions), field("transactionsRoot", &Block::transactionsRoot),
           field("uncles", &Block::uncles), field("withdrawals", &Block::withdrawals),
           field("withdrawalsRoot", &Block::withdrawalsRoot));

struct Response {
  std::string jsonrpc;
  uint64_t id = 0;
  Block result;
};
SVP_RECORD(Response, field("jsonrpc", &Response::jsonrpc), field("id", &Response::id),
           field("result", &Response::result));

// One generator shared by all the data builders, so the values depend on the order of the calls.
// Braced initializer lists evaluate left to right, which keeps the sequence fixed for the calls
// inside them.
std::mt19937_64 rng(42);
// Returns "0x" plus two lowercase digits per random byte, 2 + 2 * bytes characters in all. A byte
// 0xa7 adds 'a' (0xa7 >> 4 = 10) and then '7'; a count of 0 gives just "0x".
std::string hex(size_t bytes) {
  static const char* d = "0123456789abcdef";
  std::string s = "0x";
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<uint8_t>(rng());
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
// A random number below 10^11 in hex without leading zeros. The longest result, "0x174876e7ff",
// takes 12 characters and a terminator, well within the buffer.
std::string qty() {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(rng() % 100000000000ULL));
  return buf;
}

Response makeBlock() {
  Response r{"2.0", 1, {}};
  Block& b = r.result;
  b = Block{qty(), "0x0",   hex(32), qty(),   qty(), hex(32), hex(256), hex(20), hex(32), "0x0000000000000000",
            qty(), hex(32), hex(32), hex(32), qty(), hex(32), qty(),    {},      hex(32), {},
            {},    hex(32)};
  std::string blockHash = b.hash;
  // Adds transactions until the encoded answer passes 1,000,000 bytes. They all share the block's
  // hash and number, while the input field varies from 0 to 299 bytes.
  while (true) {
    Tx t{blockHash, b.number, hex(20), qty(), qty(),   qty(),   qty(), hex(32), hex(rng() % 300), qty(), hex(20), qty(),
         qty(),     "0x2",    "0x1",   "0x1", hex(32), hex(32), "0x1", {}};
    // About one transaction in four gets an access list, with a single entry of two storage keys;
    // the others keep an empty one.
    if (rng() % 4 == 0) t.accessList.push_back({hex(20), {hex(32), hex(32)}});
    b.transactions.push_back(std::move(t));
    // Encoding the whole answer is costly, so the size is tested only after every 64th
    // transaction. The final count is therefore a multiple of 64, and the text can overshoot the
    // limit by up to one such group.
    if (b.transactions.size() % 64 == 0 && json_serialization::encode(r).size() > 1000000) break;
  }
  for (int i = 0; i < 16; ++i) b.withdrawals.push_back({qty(), qty(), hex(20), qty()});
  return r;
}

// The function-local static is built on the first call and shared afterwards, so the write
// benchmark encodes the very record that the parsed text came from.
const Response& block() {
  static const Response r = makeBlock();
  return r;
}
const std::string& blockText() {
  static const std::string t = json_serialization::encode(block());
  return t;
}
const std::vector<uint8_t>& textBlock() {
  // Needs at least 65536 characters of text, or the end iterator would run past the string;
  // makeBlock's size limit guarantees that.
  static const std::vector<uint8_t> b(blockText().begin(), blockText().begin() + 65536);
  return b;
}

void BM_JsonParse_Block(benchmark::State& state) {
  const std::string& text = blockText();
  for (auto _ : state) {
    auto r = json_serialization::decode<Response>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_Block)->Unit(benchmark::kMicrosecond);

void BM_Nlohmann_Parse_Block(benchmark::State& state) {
  const std::string& text = blockText();
  for (auto _ : state) {
    // Builds a generic tree of values, whereas the benchmark above decodes straight into the
    // Response record.
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Nlohmann_Parse_Block)->Unit(benchmark::kMicrosecond);

void BM_Simdjson_Parse_Block(benchmark::State& state) {
  // simdjson may read beyond the end of its input, so the text is copied once into a buffer with
  // the padding it needs.
  simdjson::padded_string text(blockText());
  // Kept across iterations so its internal buffers are reused. The parsed document lives in the
  // parser, and each parse replaces the one before.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Simdjson_Parse_Block)->Unit(benchmark::kMicrosecond);

void BM_JsonWrite_Block(benchmark::State& state) {
  const Response& r = block();
  size_t n = 0;
  for (auto _ : state) {
    std::string s = json_serialization::encode(r);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JsonWrite_Block)->Unit(benchmark::kMicrosecond);

void BM_SnappyCompress(benchmark::State& state) {
  const auto& in = textBlock();
  // Sized for the worst case and allocated once, so the loop does not time allocating the output.
  std::vector<uint8_t> out(snappy::maxCompressedLen(in.size()));
  for (auto _ : state) {
    size_t n = snappy::encodeBlock(in, out);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SnappyCompress);

void BM_Libsnappy_Compress(benchmark::State& state) {
  const auto& in = textBlock();
  std::vector<char> out(snappy_max_compressed_length(in.size()));
  for (auto _ : state) {
    // len goes in as the buffer's capacity and comes back as the compressed length. Without this
    // reset the next call would be offered only the previous compressed size and would refuse it
    // as too small.
    size_t len = out.size();
    snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), out.data(), &len);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Libsnappy_Compress);

// Both decoders take the same compressed bytes (libsnappy's): how fast a
// stream decodes depends on how its encoder chose literals and copies.
std::vector<uint8_t> referenceCompressed() {
  const auto& in = textBlock();
  std::vector<char> c(snappy_max_compressed_length(in.size()));
  size_t clen = c.size();
  snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), c.data(), &clen);
  // Cuts the worst-case buffer down to the clen bytes actually written, since a decoder must not
  // see the unused tail.
  return std::vector<uint8_t>(c.begin(), c.begin() + std::ptrdiff_t(clen));
}

void BM_SnappyUncompress(benchmark::State& state) {
  const auto& in = textBlock();
  const auto compressed = referenceCompressed();
  std::vector<uint8_t> out(in.size());
  // Decodes once before timing, so a failed or short result is reported as an error instead of a
  // rate. isErr() is tested first, so value() is read only on success.
  if (auto check = snappy::uncompress(compressed, out); check.isErr() || check.value() != in.size())
    return state.SkipWithError("libsnappy's stream did not decode");
  for (auto _ : state) {
    auto res = snappy::uncompress(compressed, out);
    benchmark::DoNotOptimize(res);
  }
  // Counts decoded bytes, not compressed ones, as the libsnappy benchmark below does, so the two
  // rates are directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SnappyUncompress);

void BM_Libsnappy_Uncompress(benchmark::State& state) {
  const auto& in = textBlock();
  const auto compressed = referenceCompressed();
  std::vector<char> out(in.size());
  for (auto _ : state) {
    // Capacity on the way in, decoded length on the way out, so it is set again before each call.
    size_t len = out.size();
    snappy_uncompress(reinterpret_cast<const char*>(compressed.data()), compressed.size(), out.data(), &len);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Libsnappy_Uncompress);

void BM_Crc32c(benchmark::State& state) {
  // range(0) is the buffer size given by Arg at registration, 65536 bytes here. The random fill
  // stays outside the timed loop.
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(snappy::crc32c(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_Crc32c)->Arg(65536);

// The same measurement through crc32cPortable. The buffer is the same size but its random bytes
// differ, as the shared generator has moved on.
void BM_Crc32cPortable(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(snappy::crc32cPortable(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_Crc32cPortable)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
