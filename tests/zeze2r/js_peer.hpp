#pragma once
// The JavaScript peer of one test (tests/interop/p2p_peer.mjs): started with
// a scenario, it prints its identity and addresses first, then one JSON
// event a line, and takes commands on its standard input.

#include <nlohmann/json.hpp>

#include "stream_fixture.hpp"

namespace p2ptest {

class JsPeer {
 public:
  explicit JsPeer(std::vector<std::string> args)
      : proc_([&] {
          std::vector<std::string> argv = {"node", (svptest::interopDir() / "p2p_peer.mjs").string()};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    // Its first line comes after node has loaded its packages and the
    // scenario has built what it serves: on a loaded machine that alone can
    // take half a minute.
    hello = next(90000);
  }
  // The next event, while this side's loop keeps running.
  nlohmann::json next(int timeoutMs = 30000) {
    const std::string line = proc_.readLineLooping(timeoutMs);
    EXPECT_FALSE(line.empty()) << "no line from the peer";
    return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line, nullptr, false);
  }
  void command(const nlohmann::json& cmd) { proc_.writeInput(cmd.dump() + "\n"); }
  MultiAddress address() const {
    auto r = MultiAddress::init(std::string_view(hello["addrs"][0].get<std::string>()));
    return r ? r.value() : MultiAddress{};
  }
  nlohmann::json hello;

 private:
  httptest::Peer proc_;
};

}  // namespace p2ptest
