#pragma once
// The EVM's data model: the call frame (`Computation`) and the message that
// starts it, the frame's gas meter, operand stack, memory and code, its layer
// of transient storage, the result and error forms of EVM operations, and the
// enumerations of opcodes, call kinds, message flags, outcomes and
// precompiled contracts.
//
// A transaction runs as a tree of frames walked without recursion: a CALL or
// CREATE builds a child frame, links it to its parent and leaves a
// continuation in the parent. Frames belong to one execution on one thread;
// nothing here is locked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/evm/types/code_bytes.hpp"
#include "execution_chain/utils/slot_hash.hpp"
#include "uint256/uint256.hpp"
#include "utils/key_hash.hpp"

namespace execution_chain {

using eth::Address;
using eth::Bytes;
using eth::Hash32;
using eth::Log;
using uint256::UInt256;

// Unsigned 64-bit gas amount.
using GasInt = uint64_t;
// A memory size, offset or length: signed 64-bit, restricted to 0 .. 2^63 - 1.
using GasNatural = int64_t;

// ---- opcodes ---------------------------------------------------------------------

// One member per byte value; the member's name is the opcode's name, and the
// bytes no fork defines are named "Nop0x" and two upper-case hex digits.
enum class Op : uint8_t {
  Stop = 0x00,
  Add,
  Mul,
  Sub,
  Div,
  Sdiv,
  Mod,
  Smod,
  Addmod,
  Mulmod,
  Exp,
  SignExtend,
  Lt = 0x10,
  Gt,
  Slt,
  Sgt,
  Eq,
  IsZero,
  And,
  Or,
  Xor,
  Not,
  Byte,
  Shl,
  Shr,
  Sar,
  Clz,
  Sha3 = 0x20,
  Address = 0x30,
  Balance,
  Origin,
  Caller,
  CallValue,
  CallDataLoad,
  CallDataSize,
  CallDataCopy,
  CodeSize,
  CodeCopy,
  GasPrice,
  ExtCodeSize,
  ExtCodeCopy,
  ReturnDataSize,
  ReturnDataCopy,
  ExtCodeHash,
  Blockhash = 0x40,
  Coinbase,
  Timestamp,
  Number,
  Difficulty,
  GasLimit,
  ChainIdOp,
  SelfBalance,
  BaseFee,
  BlobHash,
  BlobBaseFee,
  SlotNum,
  Pop = 0x50,
  Mload,
  Mstore,
  Mstore8,
  Sload,
  Sstore,
  Jump,
  JumpI,
  Pc,
  Msize,
  Gas,
  JumpDest,
  Tload,
  Tstore,
  Mcopy,
  Push0,
  Push1 = 0x60,
  Push2,
  Push3,
  Push4,
  Push5,
  Push6,
  Push7,
  Push8,
  Push9,
  Push10,
  Push11,
  Push12,
  Push13,
  Push14,
  Push15,
  Push16,
  Push17,
  Push18,
  Push19,
  Push20,
  Push21,
  Push22,
  Push23,
  Push24,
  Push25,
  Push26,
  Push27,
  Push28,
  Push29,
  Push30,
  Push31,
  Push32,
  Dup1 = 0x80,
  Dup2,
  Dup3,
  Dup4,
  Dup5,
  Dup6,
  Dup7,
  Dup8,
  Dup9,
  Dup10,
  Dup11,
  Dup12,
  Dup13,
  Dup14,
  Dup15,
  Dup16,
  Swap1 = 0x90,
  Swap2,
  Swap3,
  Swap4,
  Swap5,
  Swap6,
  Swap7,
  Swap8,
  Swap9,
  Swap10,
  Swap11,
  Swap12,
  Swap13,
  Swap14,
  Swap15,
  Swap16,
  Log0 = 0xA0,
  Log1,
  Log2,
  Log3,
  Log4,
  DupN = 0xE6,
  SwapN,
  Exchange,
  Create = 0xF0,
  Call,
  CallCode,
  Return,
  DelegateCall,
  Create2,
  StaticCall = 0xFA,
  Revert = 0xFD,
  Invalid,
  SelfDestruct,
};

// The opcode's name ("Push1", "Nop0x0C").
std::string_view opName(Op op) noexcept;
// Whether the byte is one of the named opcodes (not a "Nop0x.." member).
bool isDefinedOpcode(uint8_t byte) noexcept;

// ---- results and errors ------------------------------------------------------------

enum class EvmErrorCode : uint8_t {
  EvmBug = 0,
  OutOfGas = 1,
  MemoryFull = 2,
  StackFull = 3,
  StackInsufficient = 4,
  PrcInvalidSig = 5,
  PrcInvalidPoint = 6,
  PrcInvalidParam = 7,
  PrcValidationError = 8,
  GasIntOverflow = 9,
  NonceOverflow = 10,
  InvalidInstruction = 11,
  StaticContext = 12,
  InvalidJumpDest = 13,
  OutOfBounds = 14,
  InitCodeSizeExceeded = 15,
  EvmInvalidParam = 16,
};
// The member's name, also the error message text of a failed frame.
std::string_view errorCodeName(EvmErrorCode code) noexcept;

struct EvmErrorObj {
  EvmErrorCode code = EvmErrorCode::EvmBug;
};

// The result of a handler, gas procedure or precompile step: a value or an
// error code. The valueless form is one 16-bit number whose low byte is the
// ok flag and whose high byte is the error code (0x0001 success, 0x0100
// OutOfGas), so the loop tests success with one byte compare.
template <class T = void>
struct EvmResult {
  bool okFlag = false;
  EvmErrorCode code = EvmErrorCode::EvmBug;
  T val{};

  static constexpr EvmResult ok(T v) noexcept { return EvmResult{true, EvmErrorCode::EvmBug, std::move(v)}; }
  static constexpr EvmResult err(EvmErrorCode c) noexcept { return EvmResult{false, c, T{}}; }
  constexpr bool isOk() const noexcept { return okFlag; }
  constexpr bool isErr() const noexcept { return !okFlag; }
  constexpr const T& value() const noexcept { return val; }
  constexpr EvmErrorCode error() const noexcept { return code; }
};

template <>
struct EvmResult<void> {
  uint16_t raw = 0;

  static constexpr EvmResult ok() noexcept { return EvmResult{1}; }
  static constexpr EvmResult err(EvmErrorCode c) noexcept {
    return EvmResult{static_cast<uint16_t>(static_cast<uint16_t>(c) << 8)};
  }
  constexpr bool isOk() const noexcept { return static_cast<uint8_t>(raw) == 1; }
  constexpr bool isErr() const noexcept { return !isOk(); }
  constexpr EvmErrorCode error() const noexcept { return static_cast<EvmErrorCode>(raw >> 8); }
  friend constexpr bool operator==(EvmResult, EvmResult) = default;
};
using EvmResultVoid = EvmResult<void>;
static_assert(sizeof(EvmResultVoid) == 2);

// How a frame ended; the names are the messages of an error set without one.
enum class StatusCode : uint8_t {
  None = 0,
  Revert = 1,
  Failure = 2,
  ContractValidationFailure = 3,
  OutOfGas = 4,
  PrecompileFailure = 5,
};
std::string_view statusCodeName(StatusCode code) noexcept;

struct Error {
  StatusCode status = StatusCode::None;
  std::string info;
  bool burnsGas = false;  // the frame's remaining execution gas is lost
};

// ---- messages ------------------------------------------------------------------------

enum class CallKind : uint8_t { Call = 0, DelegateCall = 1, CallCode = 2, Create = 3, Create2 = 4 };

enum class MsgFlag : uint8_t {
  Static = 0,      // the frame may not change state
  Precompile = 1,  // the code address is a precompile active in the fork
  Delegated = 2,   // the code address carries a delegation; `delegateTo` holds the target
};

// A set of MsgFlag members in one byte (bit n for member n).
struct MsgFlags {
  uint8_t bits = 0;

  constexpr MsgFlags() noexcept = default;
  constexpr MsgFlags(std::initializer_list<MsgFlag> flags) noexcept {
    for (MsgFlag f : flags) incl(f);
  }
  constexpr bool contains(MsgFlag f) const noexcept { return (bits >> static_cast<uint8_t>(f)) & 1; }
  constexpr void incl(MsgFlag f) noexcept { bits |= static_cast<uint8_t>(1u << static_cast<uint8_t>(f)); }
  constexpr void excl(MsgFlag f) noexcept { bits &= static_cast<uint8_t>(~(1u << static_cast<uint8_t>(f))); }
  friend constexpr bool operator==(MsgFlags, MsgFlags) = default;
};

struct Message {
  CallKind kind = CallKind::Call;
  int64_t depth = 0;
  uint64_t gas = 0;                // execution gas given to the frame
  uint64_t stateGasReservoir = 0;  // state gas given to the frame
  Address sender;
  Address currentTarget;  // whose storage and balance the frame acts on
  Address codeAddress;    // whose code runs
  Address delegateTo;     // meaningful when Delegated is in `flags`
  UInt256 value;
  // The input data is borrowed, never copied: a child's points into its
  // parent's memory (which cannot move while the child runs), the top
  // frame's into the transaction's data. Disposing the frame clears both.
  const uint8_t* dataPtr = nullptr;
  int64_t dataLen = 0;
  MsgFlags flags;

  std::span<const uint8_t> data() const noexcept { return {dataPtr, static_cast<size_t>(dataLen)}; }
};
using MessageRef = std::shared_ptr<Message>;

// ---- gas meter -----------------------------------------------------------------------

struct GasMeter {
  int64_t refundCounter = 0;
  uint64_t executionGasLeft = 0;
  uint64_t stateGasLeft = 0;
  int64_t stateGasUsed = 0;  // charges minus credits; may go below 0
  uint64_t executionGasUsed = 0;
  uint64_t stateGasSpilled = 0;  // state gas taken from execution gas
};

// ---- stack ---------------------------------------------------------------------------

struct EvmStackElement {
  UInt256 data;
};
static_assert(sizeof(EvmStackElement) == 32 && std::is_trivially_copyable_v<EvmStackElement>);

// The operand stack: one block of 1024 32-byte aligned elements, taken when
// the frame is built; pushes and pops never allocate. The top is
// values[len - 1]. Released blocks are kept for the next frames of the
// same thread (a few dozen at most), so that a call does not allocate one.
class EvmStack {
 public:
  static constexpr int64_t maxLen = 1024;
  static constexpr size_t blockSize = 1024 * 32 + 31;  // 32,799 bytes

  EvmStack();
  ~EvmStack();
  EvmStack(const EvmStack&) = delete;
  EvmStack& operator=(const EvmStack&) = delete;
  // The objects themselves are kept for reuse like their blocks.
  static void* operator new(size_t size);
  static void operator delete(void* p) noexcept;

  int64_t len() const noexcept { return len_; }
  // StackFull beyond 1024 elements.
  EvmResultVoid push(const UInt256& v) noexcept {
    if (len_ >= maxLen) [[unlikely]]
      return EvmResultVoid::err(EvmErrorCode::StackFull);
    values_[len_++].data = v;
    return EvmResultVoid::ok();
  }
  // StackInsufficient when empty.
  EvmResult<UInt256> pop() noexcept {
    if (len_ < 1) [[unlikely]]
      return EvmResult<UInt256>::err(EvmErrorCode::StackInsufficient);
    return EvmResult<UInt256>::ok(values_[--len_].data);
  }
  // The forms of handlers, whose stack bounds the loop checked from the
  // opcode's row before they run. REQUIRES: len() < maxLen, len() >= 1,
  // len() >= n respectively.
  void pushUnchecked(const UInt256& v) noexcept { values_[len_++].data = v; }
  UInt256 popUnchecked() noexcept { return values_[--len_].data; }
  void drop(int64_t n) noexcept { len_ -= n; }
  // Element i from the top (0 = top); REQUIRES: i < len().
  UInt256& peek(int64_t i = 0) noexcept { return values_[len_ - 1 - i].data; }
  const EvmStackElement* values() const noexcept { return values_; }
  // Raw access for the interpreter loop's own bodies, which check the
  // bounds themselves. REQUIRES: 0 <= n <= maxLen.
  EvmStackElement* mutableValues() noexcept { return values_; }
  void setLen(int64_t n) noexcept { len_ = n; }
  // Frees the block; afterwards the stack holds nothing and cannot be used.
  void dispose() noexcept;

 private:
  EvmStackElement* values_ = nullptr;
  void* memory_ = nullptr;
  int64_t len_ = 0;
};
using EvmStackRef = std::unique_ptr<EvmStack>;

// ---- memory --------------------------------------------------------------------------

// The frame's byte memory. `length` only grows, to the end of an access
// rounded up to a multiple of 32.
struct EvmMemory {
  uint8_t* data = nullptr;
  int64_t length = 0;
  int64_t capacity = 0;

  EvmMemory() = default;
  ~EvmMemory() { dispose(); }
  EvmMemory(const EvmMemory&) = delete;
  EvmMemory& operator=(const EvmMemory&) = delete;
  EvmMemory(EvmMemory&& o) noexcept
      : data(std::exchange(o.data, nullptr)),
        length(std::exchange(o.length, 0)),
        capacity(std::exchange(o.capacity, 0)) {}
  EvmMemory& operator=(EvmMemory&& o) noexcept {
    if (this != &o) {
      dispose();
      data = std::exchange(o.data, nullptr);
      length = std::exchange(o.length, 0);
      capacity = std::exchange(o.capacity, 0);
    }
    return *this;
  }
  std::span<const uint8_t> bytes() const noexcept { return {data, static_cast<size_t>(length)}; }
  // Releases the block (to this thread's spare blocks, see takeSpareMemory).
  void dispose() noexcept;
};

// A block of at least `minLen` bytes, all zero, that a frame of this thread
// released, or nil when none is kept (its size in `capacity`). A thread
// keeps a few released blocks up to a bounded total, so that the frames of
// the next call do not allocate, copy and zero their memory again as it
// grows.
uint8_t* takeSpareMemory(int64_t minLen, int64_t& capacity) noexcept;

// ---- code ----------------------------------------------------------------------------

// The code being run and the program counter.
struct CodeStream {
  CodeBytesRef code;
  int64_t pc = 0;

  int64_t len() const noexcept { return code ? static_cast<int64_t>(code->bytes.size()) : 0; }
  bool atEnd() const noexcept { return pc >= len(); }
  // The byte at pc as an immediate operand (pc advances); 0 at the end of
  // the code, where pc stays.
  uint8_t getImmediateByte() noexcept {
    if (atEnd()) return 0;
    return code->bytes[static_cast<size_t>(pc++)];
  }
};

// ---- transient storage ------------------------------------------------------------------

// Address and word table hashes (slot tables use the seeded SlotHash).
using AddressHash = utils::KeyHash<Address>;
using UInt256Hash = utils::KeyHash<UInt256>;

struct TransientStorageTable {
  // Seeded: the slots are the contract's choice.
  std::unordered_map<UInt256, UInt256, SlotHash> map;
};
using TransientStorageTableRef = std::shared_ptr<TransientStorageTable>;

// One frame's layer of transient writes; reads go up the chain of frames.
struct TransientStorage {
  std::unordered_map<Address, TransientStorageTableRef, AddressHash> map;

  void setStorage(const Address& target, const UInt256& slot, const UInt256& value);
  // The value this layer holds, if any.
  const UInt256* find(const Address& target, const UInt256& slot) const noexcept;
  // Takes the child's layer over (its entries win) and empties it.
  void merge(TransientStorage& child);
};

// ---- precompiles ----------------------------------------------------------------------

// The precompiled contracts, ordinal = order of their addresses (0x01..0x11, 0x100).
enum class Precompiles : uint8_t {
  EcRecover = 0,
  Sha256 = 1,
  Ripemd160 = 2,
  Identity = 3,
  ModExp = 4,
  Bn256EcAdd = 5,
  Bn256EcMul = 6,
  Bn256EcPairing = 7,
  Blake2bf = 8,
  PointEvaluation = 9,
  BlsG1Add = 10,
  BlsG1MultiExp = 11,
  BlsG2Add = 12,
  BlsG2MultiExp = 13,
  BlsPairing = 14,
  BlsMapG1 = 15,
  BlsMapG2 = 16,
  P256Verify = 17,
};
inline constexpr size_t precompileCount = 18;

// ---- frames ------------------------------------------------------------------------------

// Defined with the VM state set-up and the ledger.
struct BaseVMState;
using BaseVMStateRef = std::shared_ptr<BaseVMState>;
struct LedgerSavePoint;
using LedgerSpRef = std::shared_ptr<LedgerSavePoint>;

struct Computation;
using ComputationRef = std::shared_ptr<Computation>;

// What runs in a frame once its child has finished (the frame is passed in).
using Continuation = std::function<EvmResultVoid(Computation&)>;

// (A new field needs its line in resetFrame (types.cpp) too: frames are
// built in the objects of finished ones.)
struct Computation {
  BaseVMStateRef vmState;
  MessageRef msg;
  EvmMemory memory;
  EvmStackRef stack;  // none for a frame built without code (precompile frames)
  GasMeter gasMeter;
  CodeStream code;
  Bytes output;      // RETURN or REVERT payload, precompile output
  Bytes returnData;  // output of the most recently finished child
  std::vector<Log> logEntries;
  TransientStorage transientStorage;
  std::shared_ptr<Error> error;  // none while the frame succeeds
  LedgerSpRef savePoint;
  Op instr = Op::Stop;
  int64_t opIndex = 0;
  // The parent owns the child while it runs; the parent outlives it.
  Computation* parent = nullptr;
  ComputationRef child;
  Continuation continuation;
  bool keepStack = false;
  std::vector<UInt256> finalStack;
  Bytes finalMemory;
  bool balTrackerEnabled = false;
};

struct NewComputationArgs {
  BaseVMStateRef vmState;
  MessageRef msg;
  CodeBytesRef code;  // none: a frame without code (a precompile frame)
  bool keepStack = false;
  bool balTracker = false;  // the VM state carries a block-access-list tracker
};

// A frame for `msg`: gas meter from the message, and with code, a fresh
// stack, empty memory and pc 0. Without code, neither stack nor code.
ComputationRef newComputation(NewComputationArgs args);
// The same frame built in the object of `spare`, a finished frame that
// nobody else holds (a caller's previous child), when there is one: the
// calls and creates of a frame then allocate no frame after the first.
ComputationRef newComputation(NewComputationArgs args, ComputationRef spare);
// A new message, in the object of `spare`'s message when only `spare`
// holds it (and only the caller holds `spare`).
MessageRef newMessage(const ComputationRef& spare);
// Installs code in a frame that has none yet (a defect otherwise).
void setCode(Computation& c, CodeBytesRef code);

// The transient value of `slot` of `target` seen from frame `c`: its own
// layer, then its parent's and up; 0 when no frame holds it.
UInt256 transientLoad(const Computation& c, const Address& target, const UInt256& slot);

}  // namespace execution_chain
