#pragma once
// Receipts and logs proved against verified headers: a block's receipts are
// accepted when they rebuild to its receipts root, and every returned log
// must be the log at its position in the verified receipts of the canonical
// block at its number.

#include <vector>

#include "verified_proxy/engine/blocks.hpp"

namespace verified_proxy {

using ReceiptObjects = std::vector<ReceiptObjectRef>;

EngineResult<eth::Receipt> toReceipt(const web3::ReceiptObject& rx);
EngineResult<std::vector<eth::Receipt>> toReceipts(std::span<const ReceiptObjectRef> rxs);
std::vector<eth::Log> toLogs(std::span<const LogObject> logs);

bool matchTopics(std::span<const Bytes32> logTopics, std::span<const web3::TopicOrList> topics);
bool match(const eth::Log& log, const web3::AddressOrList& addresses, std::span<const web3::TopicOrList> topics);

EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Header header, RtBlockIdentifier blockTag);
EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, RtBlockIdentifier blockTag);
EngineFuture<ReceiptObjects> getReceipts(EngineRef engine, Hash32 blockHash);

// The receipt of a transaction, taken by position from the verified
// receipts of the verified block that holds it; the backend's receipt only
// names the block to look in.
EngineFuture<ReceiptObjectRef> getTransactionReceipt(EngineRef engine, Hash32 txHash);

EngineFuture<FilterOptions> resolveFilterTags(EngineRef engine, FilterOptions filter);
EngineFuture<void> verifyLogs(EngineRef engine, FilterOptions filter, std::vector<LogObject> logObjs);
EngineFuture<std::vector<LogObject>> getLogs(EngineRef engine, FilterOptions filter);

}  // namespace verified_proxy
