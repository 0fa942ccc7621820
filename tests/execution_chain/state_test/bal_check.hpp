#pragma once
// Runs one state-test case with a block-access-list tracker attached and
// checks what the tracker recorded for the transaction against the ledger's
// own first-read record of the accounts and slots it was asked for (its
// witness keys) and against the values the transaction left in the ledger.
//
// What must hold, for block access index 1:
// - the listed accounts are the accounts the ledger read, in the order it
//   first read them (the coinbase may be missing when only the fee payment
//   after the transaction read it);
// - each account's listed slots are the slots the ledger read for it, in
//   first-read order;
// - a balance, nonce or code change is listed exactly when the value after
//   the transaction differs from the pre-state, with the value after it
//   (a self-destructed account lists no nonce or code change);
// - a slot is listed as written exactly when its value after the
//   transaction differs from the pre-state, with that value, else as read.

#include <string>
#include <vector>

#include "execution_chain/common/hardforks.hpp"
#include "state_test_json.hpp"

namespace state_test {

struct BalCheckResult {
  bool ran = false;                 // false: the transaction is invalid under these rules
  std::vector<std::string> faults;  // empty: the tracker agreed with the ledger
  size_t accounts = 0;              // what the tracker listed
  size_t slots = 0;
};

BalCheckResult checkAccessList(const StateTest& t, const PostCase& c, execution_chain::HardFork fork);

}  // namespace state_test
