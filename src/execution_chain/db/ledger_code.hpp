#pragma once
// The code object the ledger hands out: the EVM data model's CodeBytes. Until
// that model is part of this tree, the same record is declared here.

#if __has_include("execution_chain/evm/code_bytes.hpp")
#include "execution_chain/evm/code_bytes.hpp"
#else
#include <cstdint>
#include <memory>
#include <vector>

namespace execution_chain {

struct CodeBytes {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> jumpdests;  // empty until first needed
  bool persisted = false;          // read from the database, not set or created by execution

  CodeBytes() = default;
  CodeBytes(std::vector<uint8_t> code, bool fromDb) : bytes(std::move(code)), persisted(fromDb) {}
};
using CodeBytesRef = std::shared_ptr<CodeBytes>;

}  // namespace execution_chain
#endif
