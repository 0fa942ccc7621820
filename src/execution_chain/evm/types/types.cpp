/*
 * Names opcodes and errors, and manages what a call frame uses: its stack, memory, transient slots
 * and the frame object itself. Released stacks and memory blocks go to pools of the releasing
 * thread, where later frames find them. newComputation starts a frame: it reuses a spare one that
 * nobody else holds, loads the gas from the message and calls setCode if code is given. Transient
 * writes stay in the frame that made them; reads search outward through the parents, and merge
 * folds a child's writes into another frame's storage.
 */
#include "execution_chain/evm/types/types.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "results/errors.hpp"
#include "utils/hexdigits.hpp"

namespace execution_chain {

namespace {

// Undefined bytes get names that are views into nopText of the same object, so a copied table
// would still point into the original.
struct OpNames {
  std::array<std::string_view, 256> names{};
  std::array<bool, 256> defined{};
  std::array<std::array<char, 8>, 256> nopText{};

  // Names consecutive bytes from `first` on: five names from 0xA0 fill 0xA0 to 0xA4. A name
  // inserted in the middle of a list shifts all that follow it.
  void set(uint8_t first, std::initializer_list<std::string_view> list) {
    uint8_t b = first;
    for (std::string_view n : list) {
      names[b] = n;
      defined[b] = true;
      ++b;
    }
  }

  OpNames() {
    set(0x00, {"Stop", "Add", "Mul", "Sub", "Div", "Sdiv", "Mod", "Smod", "Addmod", "Mulmod", "Exp", "SignExtend"});
    set(0x10,
        {"Lt", "Gt", "Slt", "Sgt", "Eq", "IsZero", "And", "Or", "Xor", "Not", "Byte", "Shl", "Shr", "Sar", "Clz"});
    set(0x20, {"Sha3"});
    set(0x30, {"Address", "Balance", "Origin", "Caller", "CallValue", "CallDataLoad", "CallDataSize", "CallDataCopy",
               "CodeSize", "CodeCopy", "GasPrice", "ExtCodeSize", "ExtCodeCopy", "ReturnDataSize", "ReturnDataCopy",
               "ExtCodeHash"});
    set(0x40, {"Blockhash", "Coinbase", "Timestamp", "Number", "Difficulty", "GasLimit", "ChainIdOp", "SelfBalance",
               "BaseFee", "BlobHash", "BlobBaseFee", "SlotNum"});
    set(0x50, {"Pop", "Mload", "Mstore", "Mstore8", "Sload", "Sstore", "Jump", "JumpI", "Pc", "Msize", "Gas",
               "JumpDest", "Tload", "Tstore", "Mcopy", "Push0"});
    set(0x60,
        {"Push1",  "Push2",  "Push3",  "Push4",  "Push5",  "Push6",  "Push7",  "Push8",  "Push9",  "Push10", "Push11",
         "Push12", "Push13", "Push14", "Push15", "Push16", "Push17", "Push18", "Push19", "Push20", "Push21", "Push22",
         "Push23", "Push24", "Push25", "Push26", "Push27", "Push28", "Push29", "Push30", "Push31", "Push32"});
    set(0x80, {"Dup1", "Dup2", "Dup3", "Dup4", "Dup5", "Dup6", "Dup7", "Dup8", "Dup9", "Dup10", "Dup11", "Dup12",
               "Dup13", "Dup14", "Dup15", "Dup16"});
    set(0x90, {"Swap1", "Swap2", "Swap3", "Swap4", "Swap5", "Swap6", "Swap7", "Swap8", "Swap9", "Swap10", "Swap11",
               "Swap12", "Swap13", "Swap14", "Swap15", "Swap16"});
    set(0xA0, {"Log0", "Log1", "Log2", "Log3", "Log4"});
    set(0xE6, {"DupN", "SwapN", "Exchange"});
    set(0xF0, {"Create", "Call", "CallCode", "Return", "DelegateCall", "Create2"});
    set(0xFA, {"StaticCall"});
    set(0xFD, {"Revert", "Invalid", "SelfDestruct"});
    // Must come after every set call, since it fills whatever is still undefined. Byte 0x0C
    // becomes "Nop0x0C", seven characters without a terminator.
    for (size_t b = 0; b < 256; ++b) {
      if (defined[b]) continue;
      auto& t = nopText[b];
      std::memcpy(t.data(), "Nop0x", 5);
      t[5] = utils::kHexUpper[b >> 4];
      t[6] = utils::kHexUpper[b & 15];
      names[b] = std::string_view(t.data(), 7);
    }
  }
};

const OpNames& opNames() {
  // Built once, on first use, and kept until the program ends, so the views handed out stay valid.
  static const OpNames table;
  return table;
}

}  // namespace

std::string_view opName(Op op) noexcept { return opNames().names[static_cast<uint8_t>(op)]; }

bool isDefinedOpcode(uint8_t byte) noexcept { return opNames().defined[byte]; }

std::string_view errorCodeName(EvmErrorCode code) noexcept {
  // Indexed by the numeric value of the code, so the order must follow EvmErrorCode; a value past
  // the end reads as "EvmBug".
  static constexpr std::array<std::string_view, 17> names{"EvmBug",
                                                          "OutOfGas",
                                                          "MemoryFull",
                                                          "StackFull",
                                                          "StackInsufficient",
                                                          "PrcInvalidSig",
                                                          "PrcInvalidPoint",
                                                          "PrcInvalidParam",
                                                          "PrcValidationError",
                                                          "GasIntOverflow",
                                                          "NonceOverflow",
                                                          "InvalidInstruction",
                                                          "StaticContext",
                                                          "InvalidJumpDest",
                                                          "OutOfBounds",
                                                          "InitCodeSizeExceeded",
                                                          "EvmInvalidParam"};
  const auto i = static_cast<size_t>(code);
  return i < names.size() ? names[i] : std::string_view("EvmBug");
}

std::string_view statusCodeName(StatusCode code) noexcept {
  static constexpr std::array<std::string_view, 6> names{
      "None", "Revert", "Failure", "ContractValidationFailure", "OutOfGas", "PrecompileFailure"};
  const auto i = static_cast<size_t>(code);
  return i < names.size() ? names[i] : std::string_view("None");
}

// ---- stack --------------------------------------------------------------------------

namespace {

// Allocations of one size released on this thread, for the next frames to
// take. Frames of one call tree come and go at each depth, so a few serve a
// whole transaction; past `kept` a released one is freed.
template <size_t Size>
class SpareBlocks {
 public:
  static constexpr size_t kept = 32;

  ~SpareBlocks() {
    for (size_t i = 0; i < n_; ++i) std::free(free_[i]);
  }
  void* take() noexcept {
    // Hands out the block released last, with its old contents: the caller must initialise what it
    // reads. An empty pool falls back to malloc, so the result may be null.
    if (n_ > 0) return free_[--n_];
    return std::malloc(Size);
  }
  void give(void* block) noexcept {
    // Null arrives when a stack is disposed a second time, as the destructor does after an
    // explicit dispose.
    if (block == nullptr) return;
    if (n_ < kept) {
      free_[n_++] = block;
    } else {
      std::free(block);
    }
  }

 private:
  void* free_[kept] = {};
  size_t n_ = 0;
};

SpareBlocks<EvmStack::blockSize>& stackBlocks() noexcept {
  thread_local SpareBlocks<EvmStack::blockSize> blocks;
  return blocks;
}

SpareBlocks<sizeof(EvmStack)>& stackObjects() noexcept {
  thread_local SpareBlocks<sizeof(EvmStack)> objects;
  return objects;
}

}  // namespace

void* EvmStack::operator new(size_t size) {
  // The pool holds blocks of exactly this size, so a larger derived class would overrun one.
  SVP_ASSERT(size == sizeof(EvmStack), "EvmStack::operator new of another size");
  void* p = stackObjects().take();
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void EvmStack::operator delete(void* p) noexcept { stackObjects().give(p); }

EvmStack::EvmStack() {
  memory_ = stackBlocks().take();
  if (memory_ == nullptr) results::raiseDefect("OutOfMemDefect", "EVM stack allocation failed");
  const auto addr = reinterpret_cast<uintptr_t>(memory_);
  // Rounds up to a 32-byte boundary: 0x1010 becomes 0x1020. Up to 31 bytes are lost, which
  // blockSize has to allow for, and memory_ keeps the original address because that is what free
  // needs.
  values_ = reinterpret_cast<EvmStackElement*>((addr + 31) & ~uintptr_t{31});
}

EvmStack::~EvmStack() { dispose(); }

void EvmStack::dispose() noexcept {
  stackBlocks().give(memory_);
  memory_ = nullptr;
  values_ = nullptr;
  len_ = 0;
}

// ---- memory -------------------------------------------------------------------------

namespace {

// Memory blocks released on this thread, each zeroed over what its frame
// used (the bytes past a frame's length are zero already). At most `kept`
// of them and `budget` bytes in all; a block beyond either is freed, the
// largest blocks first, so a thread that once ran a frame with a huge memory
// does not hold it.
class SpareMemory {
 public:
  static constexpr size_t kept = 8;
  static constexpr int64_t budget = int64_t{4} << 20;

  ~SpareMemory() {
    for (size_t i = 0; i < n_; ++i) std::free(blocks_[i].data);
    n_ = 0;
  }

  // The most recently released block that is large enough.
  uint8_t* take(int64_t minLen, int64_t& capacity) noexcept {
    for (size_t i = n_; i-- > 0;) {
      if (blocks_[i].capacity < minLen) continue;
      const Block b = blocks_[i];
      // Closes the gap without changing the order of the rest, since the search relies on the
      // newest block being last.
      for (size_t j = i + 1; j < n_; ++j) blocks_[j - 1] = blocks_[j];
      --n_;
      total_ -= b.capacity;
      capacity = b.capacity;
      return b.data;
    }
    return nullptr;
  }

  void give(uint8_t* data, int64_t length, int64_t capacity) noexcept {
    if (data == nullptr) return;
    // Such a block could never fit. Turning it away here also ensures that the loop below runs
    // only while the pool holds a block: an empty pool has total_ 0, and any capacity left fits
    // the budget.
    if (capacity > budget) {
      std::free(data);
      return;
    }
    // Makes room by evicting the largest block until both limits hold. With blocks of 2 and 1 MiB
    // held, a new one of 1.5 MiB exceeds the 4 MiB budget, so the 2 MiB block goes and 2.5 MiB
    // remain.
    while (n_ == kept || total_ + capacity > budget) {
      size_t largest = 0;
      for (size_t i = 1; i < n_; ++i)
        if (blocks_[i].capacity > blocks_[largest].capacity) largest = i;
      // The incoming block is itself the largest, so it is the one to free; on a tie the held
      // block goes.
      if (blocks_[largest].capacity < capacity) {
        std::free(data);
        return;
      }
      std::free(blocks_[largest].data);
      total_ -= blocks_[largest].capacity;
      for (size_t j = largest + 1; j < n_; ++j) blocks_[j - 1] = blocks_[j];
      --n_;
    }
    // Zeroed only once the block is sure to be kept. Only the used length is cleared, so a frame
    // must never write past its length, or the next owner would see stale bytes.
    std::memset(data, 0, static_cast<size_t>(length));
    blocks_[n_++] = Block{data, capacity};
    total_ += capacity;
  }

 private:
  struct Block {
    uint8_t* data;
    int64_t capacity;
  };
  Block blocks_[kept] = {};
  size_t n_ = 0;
  int64_t total_ = 0;
};

SpareMemory& spareMemory() noexcept {
  thread_local SpareMemory spare;
  return spare;
}

}  // namespace

uint8_t* takeSpareMemory(int64_t minLen, int64_t& capacity) noexcept { return spareMemory().take(minLen, capacity); }

void EvmMemory::dispose() noexcept {
  // The length is handed over before it is reset, because it tells the pool how much to zero.
  // Afterwards data is null, so a second dispose does nothing.
  spareMemory().give(data, length, capacity);
  data = nullptr;
  length = 0;
  capacity = 0;
}

// ---- transient storage ------------------------------------------------------------------

void TransientStorage::setStorage(const Address& target, const UInt256& slot, const UInt256& value) {
  TransientStorageTableRef& t = map[target];
  if (!t) t = std::make_shared<TransientStorageTable>();
  // A zero is stored like any other value: the entry must exist to hide a non-zero value in a
  // parent frame.
  t->map[slot] = value;
}

const UInt256* TransientStorage::find(const Address& target, const UInt256& slot) const noexcept {
  auto it = map.find(target);
  if (it == map.end() || !it->second) return nullptr;
  auto jt = it->second->map.find(slot);
  return jt == it->second->map.end() ? nullptr : &jt->second;
}

// The child's values win over those already here, as they are the later writes. The child is left
// empty.
void TransientStorage::merge(TransientStorage& child) {
  for (auto& [addr, table] : child.map) {
    if (!table) continue;
    TransientStorageTableRef& mine = map[addr];
    if (!mine) {
      // With no table for this address yet, the child's whole table is taken over instead of
      // copied slot by slot.
      mine = std::move(table);
      continue;
    }
    for (auto& [slot, value] : table->map) mine->map[slot] = value;
  }
  child.map.clear();
}

UInt256 transientLoad(const Computation& c, const Address& target, const UInt256& slot) {
  // The nearest frame with an entry decides. If the parent wrote 7 and this frame wrote 0, the
  // answer is 0; a slot found in no frame reads as zero.
  for (const Computation* f = &c; f != nullptr; f = f->parent) {
    if (const UInt256* v = f->transientStorage.find(target, slot)) return *v;
  }
  return UInt256{};
}

// ---- frames ------------------------------------------------------------------------------

ComputationRef newComputation(NewComputationArgs args) { return newComputation(std::move(args), nullptr); }

namespace {

// A finished frame back to the state of a new one, keeping the buffers of
// its byte sequences and tables. Every field of Computation is named here.
void resetFrame(Computation& c) {
  // A field added to Computation must be reset here too, or a reused frame starts with the value
  // from its last call.
  c.vmState = nullptr;
  c.msg = nullptr;
  // Disposed, not just overwritten, so that the block returns to the pool; setCode later replaces
  // the memory object without releasing anything.
  c.memory.dispose();
  c.stack = nullptr;
  c.gasMeter = GasMeter{};
  c.code = CodeStream{};
  c.output.clear();
  c.returnData.clear();
  c.logEntries.clear();
  if (!c.transientStorage.map.empty()) c.transientStorage.map.clear();
  c.error = nullptr;
  c.savePoint = nullptr;
  c.instr = Op::Stop;
  c.opIndex = 0;
  c.parent = nullptr;
  c.child = nullptr;
  c.continuation = nullptr;
  c.keepStack = false;
  c.finalStack.clear();
  c.finalMemory.clear();
  c.balTrackerEnabled = false;
}

}  // namespace

ComputationRef newComputation(NewComputationArgs args, ComputationRef spare) {
  ComputationRef c;
  // A count of 1 means the argument is the only holder, so the caller has to move its reference
  // in. If it keeps a copy, the count is 2 and a new frame is allocated.
  if (spare && spare.use_count() == 1) {
    resetFrame(*spare);
    c = std::move(spare);
  } else {
    c = std::make_shared<Computation>();
  }
  c->vmState = std::move(args.vmState);
  c->msg = std::move(args.msg);
  SVP_ASSERT(c->msg != nullptr, "newComputation needs a message");
  // Both gas counters start from the message, which is why a message is required even for a frame
  // without code.
  c->gasMeter.executionGasLeft = c->msg->gas;
  c->gasMeter.stateGasLeft = c->msg->stateGasReservoir;
  c->keepStack = args.keepStack;
  c->balTrackerEnabled = args.balTracker;
  // Without code the frame has no stack until setCode is called on it.
  if (args.code) setCode(*c, std::move(args.code));
  return c;
}

MessageRef newMessage(const ComputationRef& spare) {
  // Takes the message out of a spare frame when neither is shared. Call it before passing that
  // spare to newComputation, whose reset drops the message. The spare's msg is null afterwards.
  if (spare && spare.use_count() == 1 && spare->msg && spare->msg.use_count() == 1) {
    MessageRef msg = std::move(spare->msg);
    *msg = Message{};
    return msg;
  }
  return std::make_shared<Message>();
}

void setCode(Computation& c, CodeBytesRef code) {
  // Code is set once per frame: a second call would replace a stack in use and lose the memory
  // block without returning it to the pool.
  SVP_ASSERT(c.stack == nullptr && c.memory.data == nullptr, "c.stack and c.memory should be nil when calling setCode");
  c.code = CodeStream{std::move(code), 0};
  c.memory = EvmMemory{};
  // Uses EvmStack's own operator new, so both the object and its block may come from this thread's
  // pools.
  c.stack = std::make_unique<EvmStack>();
}

}  // namespace execution_chain
