#pragma once
// The body of the interpreter loop, for the files that instantiate it: one
// template over fork and tracing flag. The instances are spread over several
// translation units (interpreter_loop_*.cpp, a few forks each) so that they
// compile in parallel and none of them needs the memory of all (a later
// fork defines more opcodes, so its instances take longer and its file holds
// fewer forks); each file ends with SVP_EVM_LOOP_INSTANCES for its forks.
// interpreter_loop.cpp gathers their addresses into the table of instances.
//
// Dispatch is a computed goto through a 256-entry label table; every entry
// ends with its own fetch and indexed jump. The entry of each opcode is
// built at compile time from the fork's instruction table: its fixed cost,
// stack bounds, body or handler call and exit class are constants, and
// undefined opcodes get their own entries (charged or not) like any other.
//
// The run's hot state (code pointer, stack pointer, gas left) lives in
// locals and reaches the frame only where something else looks: before a
// handler, before a tracer hook and when the run returns (inline_ops.hpp).

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "execution_chain/evm/interpreter/inline_ops.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/loop/op_dispatcher.hpp"
#include "execution_chain/evm/state.hpp"

namespace execution_chain {

namespace loop_detail {

// Above every 16-bit result: the loop fetches the next instruction.
inline constexpr uint32_t kNext = 0x10000;

inline constexpr uint32_t fail(EvmErrorCode code) noexcept { return static_cast<uint32_t>(code) << 8; }
inline constexpr uint32_t kOk = 1;

// A run of JUMPDESTs from ip (which is at one), each charged `cost`: ip
// ends past the run, or, when the gas runs out, past the JUMPDEST it could
// not pay (as one entry per JUMPDEST would leave it). The run is measured
// 16 code bytes at a time; the zero padding after the code ends any run.
template <uint16_t cost>
[[gnu::always_inline]] inline uint32_t jumpdestRun(const uint8_t*& ip, uint64_t& gas) noexcept {
  static_assert(cost != 0);
  for (;;) {
    uint32_t n;
#if defined(__x86_64__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ip));
    const auto same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x5B))));
    n = static_cast<uint32_t>(__builtin_ctz(~same));  // bit 16 of ~same is set: n <= 16
#else
    n = 0;
    while (n < 16 && ip[n] == 0x5B) ++n;
#endif
    const uint64_t due = uint64_t{n} * cost;
    if (gas < due) [[unlikely]] {
      const uint64_t paid = gas / cost;
      ip += paid + 1;
      gas -= paid * cost;
      return fail(EvmErrorCode::OutOfGas);
    }
    gas -= due;
    ip += n;
    if (n < 16) return kNext;
  }
}

// One entry: tracing start hook, fixed charge, static-frame refusal, stack
// checks, body or handler, then the exit class. Every check an opcode needs
// before its operation is made here, once, from the constants of its row. Returns kNext or the run's result. The
// run's state is in ip, sp and gas; the frame gets it before a handler or a
// hook sees the frame, and takes it back after a handler.
template <EVMFork F, bool Tracing, uint8_t OP>
[[gnu::always_inline]] inline uint32_t entry(Computation& c, Tracer* tracer, const uint8_t*& ip, UInt256*& sp,
                                             uint64_t& gas, const uint8_t* code, const uint8_t* end, UInt256* bottom,
                                             const uint8_t*& jumpdests) noexcept {
  using inline_ops::load;
  using inline_ops::store;
  constexpr OpEntry e = instructionTable<F>[OP];
  constexpr ExitClass exit = exitClassOf(OP);
  constexpr Op op = static_cast<Op>(OP);

  if constexpr (exit == ExitClass::Stop) {
    // No hook for the end of the code nor for a STOP that is the last byte.
    if constexpr (Tracing) {
      store(c, ip, sp, gas, code, end, bottom);
      if (!c.code.atEnd()) {
        c.opIndex = tracer->opStarted(c, op);
        tracer->opEnded(c, op, c.opIndex);
      }
    }
    return kOk;
  } else {
    if constexpr (Tracing) {
      store(c, ip, sp, gas, code, end, bottom);
      c.opIndex = tracer->opStarted(c, op);
    }
    if constexpr (e.fixedCost != 0) {
      if (!inline_ops::charge(gas, e.fixedCost)) [[unlikely]]
        return fail(EvmErrorCode::OutOfGas);
    }
    if constexpr (e.handling == OpHandling::Invalid) {
      return fail(EvmErrorCode::InvalidInstruction);
    } else {
      if constexpr (e.refusedInStatic) {
        if (c.msg->flags.contains(MsgFlag::Static)) [[unlikely]]
          return fail(EvmErrorCode::StaticContext);
      }
      // The stack bounds as compares of the stack pointer with constant
      // offsets from the bottom.
      constexpr int64_t lo = e.minStack;
      constexpr int64_t full = EvmStack::maxLen;
      if constexpr (lo > 0 && e.pushes) {
        // Items in [lo, full - 1]: one unsigned compare of the byte distance.
        uintptr_t bytes;
#if defined(__x86_64__)
        // One lea and one sub (the compiler's form copies sp and subtracts twice).
        asm("leaq %c[down](%[sp]), %[b]\n\tsubq %[bottom], %[b]"
            : [b] "=&r"(bytes)
            : [sp] "r"(sp), [bottom] "r"(bottom), [down] "i"(-lo * static_cast<int64_t>(sizeof(UInt256))));
#else
        bytes = reinterpret_cast<uintptr_t>(sp) - reinterpret_cast<uintptr_t>(bottom + lo);
#endif
        if (bytes > static_cast<uintptr_t>(full - 1 - lo) * sizeof(UInt256)) [[unlikely]]
          return fail(sp < bottom + lo ? EvmErrorCode::StackInsufficient : EvmErrorCode::StackFull);
      } else if constexpr (lo > 0) {
        if (sp < bottom + lo) [[unlikely]]
          return fail(EvmErrorCode::StackInsufficient);
      } else if constexpr (e.pushes) {
        if (sp >= bottom + full) [[unlikely]]
          return fail(EvmErrorCode::StackFull);
      }
      if constexpr (e.handling == OpHandling::Inline) {
        // A jump in the plain loop runs the JUMPDEST it lands on as well.
        constexpr uint16_t landCost =
            !Tracing && (OP == 0x56 || OP == 0x57) ? instructionTable<F>[0x5B].fixedCost : uint16_t{0};
        EvmResultVoid res = inline_ops::body<OP, F, landCost>(c, ip, sp, gas, code, end, jumpdests);
        if (!res.isOk()) [[unlikely]]
          return res.raw;
        if constexpr (OP == 0x5B && !Tracing) {
          // JUMPDESTs that follow run in this entry: each is charged in
          // turn and does nothing else, so no dispatch is needed between them.
          if (*ip == 0x5B) {
            const uint32_t r = jumpdestRun<e.fixedCost>(ip, gas);
            if (r != kNext) [[unlikely]]
              return r;
          }
        }
      } else {
        constexpr OpHandlerFn handler = handlerFn(e.handler);
        static_assert(e.handler != HandlerId::None);
        store(c, ip, sp, gas, code, end, bottom);
        EvmResultVoid res = handler(c);
        load(c, ip, sp, gas, code, bottom);
        if (!res.isOk()) return res.raw;
      }
      if constexpr (exit == ExitClass::Next) {
        if constexpr (Tracing) {
          if (!c.continuation) {
            store(c, ip, sp, gas, code, end, bottom);
            tracer->opEnded(c, op, c.opIndex);
          }
        }
        return kNext;
      } else if constexpr (exit == ExitClass::Suspends) {
        if (c.continuation) return kOk;
        if constexpr (Tracing) {
          store(c, ip, sp, gas, code, end, bottom);
          tracer->opEnded(c, op, c.opIndex);
        }
        return kNext;
      } else {
        if constexpr (Tracing) {
          if (!c.continuation) {
            store(c, ip, sp, gas, code, end, bottom);
            tracer->opEnded(c, op, c.opIndex);
          }
        }
        return kOk;
      }
    }
  }
}

// clang-format off
#define SVP_EVM_OPCODE_BYTES(M) \
  M(0x00) M(0x01) M(0x02) M(0x03) M(0x04) M(0x05) M(0x06) M(0x07) M(0x08) M(0x09) M(0x0A) M(0x0B) M(0x0C) M(0x0D) M(0x0E) M(0x0F) \
  M(0x10) M(0x11) M(0x12) M(0x13) M(0x14) M(0x15) M(0x16) M(0x17) M(0x18) M(0x19) M(0x1A) M(0x1B) M(0x1C) M(0x1D) M(0x1E) M(0x1F) \
  M(0x20) M(0x21) M(0x22) M(0x23) M(0x24) M(0x25) M(0x26) M(0x27) M(0x28) M(0x29) M(0x2A) M(0x2B) M(0x2C) M(0x2D) M(0x2E) M(0x2F) \
  M(0x30) M(0x31) M(0x32) M(0x33) M(0x34) M(0x35) M(0x36) M(0x37) M(0x38) M(0x39) M(0x3A) M(0x3B) M(0x3C) M(0x3D) M(0x3E) M(0x3F) \
  M(0x40) M(0x41) M(0x42) M(0x43) M(0x44) M(0x45) M(0x46) M(0x47) M(0x48) M(0x49) M(0x4A) M(0x4B) M(0x4C) M(0x4D) M(0x4E) M(0x4F) \
  M(0x50) M(0x51) M(0x52) M(0x53) M(0x54) M(0x55) M(0x56) M(0x57) M(0x58) M(0x59) M(0x5A) M(0x5B) M(0x5C) M(0x5D) M(0x5E) M(0x5F) \
  M(0x60) M(0x61) M(0x62) M(0x63) M(0x64) M(0x65) M(0x66) M(0x67) M(0x68) M(0x69) M(0x6A) M(0x6B) M(0x6C) M(0x6D) M(0x6E) M(0x6F) \
  M(0x70) M(0x71) M(0x72) M(0x73) M(0x74) M(0x75) M(0x76) M(0x77) M(0x78) M(0x79) M(0x7A) M(0x7B) M(0x7C) M(0x7D) M(0x7E) M(0x7F) \
  M(0x80) M(0x81) M(0x82) M(0x83) M(0x84) M(0x85) M(0x86) M(0x87) M(0x88) M(0x89) M(0x8A) M(0x8B) M(0x8C) M(0x8D) M(0x8E) M(0x8F) \
  M(0x90) M(0x91) M(0x92) M(0x93) M(0x94) M(0x95) M(0x96) M(0x97) M(0x98) M(0x99) M(0x9A) M(0x9B) M(0x9C) M(0x9D) M(0x9E) M(0x9F) \
  M(0xA0) M(0xA1) M(0xA2) M(0xA3) M(0xA4) M(0xA5) M(0xA6) M(0xA7) M(0xA8) M(0xA9) M(0xAA) M(0xAB) M(0xAC) M(0xAD) M(0xAE) M(0xAF) \
  M(0xB0) M(0xB1) M(0xB2) M(0xB3) M(0xB4) M(0xB5) M(0xB6) M(0xB7) M(0xB8) M(0xB9) M(0xBA) M(0xBB) M(0xBC) M(0xBD) M(0xBE) M(0xBF) \
  M(0xC0) M(0xC1) M(0xC2) M(0xC3) M(0xC4) M(0xC5) M(0xC6) M(0xC7) M(0xC8) M(0xC9) M(0xCA) M(0xCB) M(0xCC) M(0xCD) M(0xCE) M(0xCF) \
  M(0xD0) M(0xD1) M(0xD2) M(0xD3) M(0xD4) M(0xD5) M(0xD6) M(0xD7) M(0xD8) M(0xD9) M(0xDA) M(0xDB) M(0xDC) M(0xDD) M(0xDE) M(0xDF) \
  M(0xE0) M(0xE1) M(0xE2) M(0xE3) M(0xE4) M(0xE5) M(0xE6) M(0xE7) M(0xE8) M(0xE9) M(0xEA) M(0xEB) M(0xEC) M(0xED) M(0xEE) M(0xEF) \
  M(0xF0) M(0xF1) M(0xF2) M(0xF3) M(0xF4) M(0xF5) M(0xF6) M(0xF7) M(0xF8) M(0xF9) M(0xFA) M(0xFB) M(0xFC) M(0xFD) M(0xFE) M(0xFF)
// clang-format on

}  // namespace loop_detail

template <EVMFork F, bool Tracing>
EvmResultVoid runVM(Computation& c) noexcept {
  using namespace loop_detail;
  static_assert(hasLoopInstance(F));
  Tracer* tracer = nullptr;
  if constexpr (Tracing) {
    if (c.vmState != nullptr) tracer = c.vmState->tracer.get();
    if (tracer == nullptr) return runVM<F, false>(c);
  }
  const uint8_t* const code = inline_ops::runCode(c);
  const uint8_t* const end = code + c.code.len();
  const uint8_t* jumpdests = c.code.code && !c.code.code->jumpdests.empty() ? c.code.code->jumpdests.data() : nullptr;
  UInt256* const bottom = &c.stack->mutableValues()[0].data;
  const uint8_t* ip;
  UInt256* sp;
  uint64_t gas;
  inline_ops::load(c, ip, sp, gas, code, bottom);

#define SVP_EVM_LABEL_ADDR(n) &&op_##n,
  static void* const labels[256] = {SVP_EVM_OPCODE_BYTES(SVP_EVM_LABEL_ADDR)};
#undef SVP_EVM_LABEL_ADDR

  // Fetch: the code pointer moves past the opcode before its entry runs.
  // Past the end of the code the padding reads as STOP.
#define SVP_EVM_FETCH()                                      \
  do {                                                       \
    const uint8_t byte_ = *ip++;                             \
    if constexpr (Tracing) c.instr = static_cast<Op>(byte_); \
    goto* labels[byte_];                                     \
  } while (0)

  SVP_EVM_FETCH();

#define SVP_EVM_ENTRY(n)                                                                              \
  op_##n : {                                                                                          \
    const uint32_t r_ = entry<F, Tracing, (n)>(c, tracer, ip, sp, gas, code, end, bottom, jumpdests); \
    if (r_ != kNext) {                                                                                \
      inline_ops::store(c, ip, sp, gas, code, end, bottom);                                           \
      return EvmResultVoid{static_cast<uint16_t>(r_)};                                                \
    }                                                                                                 \
  }                                                                                                   \
  SVP_EVM_FETCH();
  SVP_EVM_OPCODE_BYTES(SVP_EVM_ENTRY)
#undef SVP_EVM_ENTRY
#undef SVP_EVM_FETCH
}

// The plain and the tracing instance of fork F (an EVMFork enumerator).
#define SVP_EVM_LOOP_INSTANCES(F)                                         \
  template EvmResultVoid runVM<EVMFork::F, false>(Computation&) noexcept; \
  template EvmResultVoid runVM<EVMFork::F, true>(Computation&) noexcept;

}  // namespace execution_chain
