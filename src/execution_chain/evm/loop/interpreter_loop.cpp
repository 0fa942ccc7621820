// The table of loop instances: the plain and the tracing instance of every
// fork, picked at run time by the fork's ordinal. The instances themselves
// are compiled from interpreter_loop_body.hpp in interpreter_loop_*.cpp; this
// file only takes their addresses, which the linker resolves (a fork whose
// instances no file defines fails the link).
#include "execution_chain/evm/loop/interpreter_loop.hpp"

#include <iterator>
#include <utility>

#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/loop/op_dispatcher.hpp"
#include "execution_chain/evm/state.hpp"

namespace execution_chain {

namespace {

struct Instance {
  EVMFork fork;
  EvmResultVoid (*plain)(Computation&) noexcept;
  EvmResultVoid (*traced)(Computation&) noexcept;
};

#define SVP_EVM_ROW(F) Instance{EVMFork::F, &runVM<EVMFork::F, false>, &runVM<EVMFork::F, true>},
constexpr Instance instances[] = {SVP_EVM_ROW(FkFrontier) SVP_EVM_ROW(FkHomestead) SVP_EVM_ROW(FkTangerine)
                                      SVP_EVM_ROW(FkSpurious) SVP_EVM_ROW(FkByzantium) SVP_EVM_ROW(FkConstantinople)
                                          SVP_EVM_ROW(FkPetersburg) SVP_EVM_ROW(FkIstanbul) SVP_EVM_ROW(FkBerlin)
                                              SVP_EVM_ROW(FkLondon) SVP_EVM_ROW(FkParis) SVP_EVM_ROW(FkShanghai)
                                                  SVP_EVM_ROW(FkCancun) SVP_EVM_ROW(FkPrague) SVP_EVM_ROW(FkOsaka)
                                                      SVP_EVM_ROW(FkAmsterdam) SVP_EVM_ROW(FkBogota)};
#undef SVP_EVM_ROW

// runVmFor indexes the table by the fork's ordinal.
consteval bool rowsInForkOrder() {
  if (std::size(instances) != static_cast<size_t>(lastLoopFork) + 1) return false;
  for (size_t i = 0; i < std::size(instances); ++i)
    if (static_cast<size_t>(instances[i].fork) != i) return false;
  return true;
}
static_assert(rowsInForkOrder(), "one row per fork with a loop instance, in fork order");

template <size_t I, bool Tracing>
EvmResultVoid driverEntry(Computation& c) {
  return Tracing ? instances[I].traced(c) : instances[I].plain(c);
}

template <size_t... I>
void registerAll(std::index_sequence<I...>) noexcept {
  (interpreter_dispatch::registerRunVM(instances[I].fork, false, &driverEntry<I, false>), ...);
  (interpreter_dispatch::registerRunVM(instances[I].fork, true, &driverEntry<I, true>), ...);
}

}  // namespace

EvmResultVoid runVmFor(EVMFork fork, Computation& c) noexcept {
  if (!hasLoopInstance(fork)) return EvmResultVoid::err(EvmErrorCode::EvmBug);
  const Instance& in = instances[static_cast<size_t>(fork)];
  const bool tracing = c.vmState != nullptr && c.vmState->tracer != nullptr;
  return tracing ? in.traced(c) : in.plain(c);
}

void registerLoopInstances() noexcept { registerAll(std::make_index_sequence<std::size(instances)>{}); }

}  // namespace execution_chain
