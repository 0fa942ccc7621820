// sorvel_verified_proxy: the program entry.
//
// Loads the configuration (help, version, completion and configuration
// errors end here with their statuses), sets up logging, installs the stop
// handlers and drives the event loop while the proxy task runs. SIGINT,
// SIGTERM or SIGHUP (a closed terminal) cancels the task, which stops what
// it started; the process then ends with status 0. A start-up failure
// ends it with status 1, as does a bootstrap file that cannot be read or a
// peer-to-peer port that cannot be opened. Under an address-space limit
// the heap and the thread stacks are set up for it before anything else.

#include <unistd.h>

#include <string>
#include <vector>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "strelko/init.hpp"
#include "utils/process_state.hpp"
#include "verified_proxy/address_space.hpp"
#include "verified_proxy/cli/config.hpp"
#include "verified_proxy/cli/help.hpp"
#include "verified_proxy/cli/proxy_variables.hpp"
#include "verified_proxy/log_setup.hpp"
#include "verified_proxy/proxy.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace verified_proxy;
  prepareForAddressSpaceLimit();
  strelko::initLogging();
  metrics::initMetrics();
  declareStartupMetrics();
  zeze2r::kademlia::initKadMetrics();
  LoaderInput input;
  input.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  input.appName = applicationName();
  input.env = processEnv();
  LoadOutcome outcome = loadConfiguration(input);
  writeAll(STDOUT_FILENO, outcome.out);
  // Colour codes are for a terminal.
  writeAll(STDERR_FILENO, wantsColour(STDERR_FILENO, input.env) ? outcome.err : withoutSgr(outcome.err));
  if (!outcome.conf) return outcome.exitStatus;
  if (!setupLogging(outcome.conf->logLevel, outcome.conf->logFormat)) return 1;
  if (!outcome.unreadVariables.empty()) {
    std::string names;
    for (const auto& n : outcome.unreadVariables) names += (names.empty() ? "" : ", ") + n;
    SVP_WARN("Environment variables of another program name are not read", topics = "vp_main", ("ignored", names),
             ("reads", outcome.envPrefix + "*"),
             ("fix", "this program's file name gives its variables' prefix: name them " + outcome.envPrefix +
                         "..., or run it as sorvel_verified_proxy"));
  }

  if (const auto proxies = unusedProxyVariables(input.env); !proxies.empty()) {
    std::string set;
    for (const auto& p : proxies) set += (set.empty() ? "" : ", ") + p;
    SVP_WARN("A proxy is set in the environment and not used: the servers are asked directly", topics = "vp_main",
             ("set", set));
  }

  beacon_chain::setupStopHandlers();
  beacon_chain::wakeOnStop(orvane::getThreadDispatcher().wakeupFd);
  auto runFut = run(*outcome.conf, input.args);
  for (;;) {
    if (auto reason = beacon_chain::stopping()) {
      SVP_NOTICE("Triggering a shut down", topics = "vp_main", ("reason", std::string(*reason)));
      if (!runFut.finished()) orvane::cancelSoon(runFut);
      break;
    }
    if (runFut.finished()) break;
    orvane::poll();
  }
  if (!runFut.finished()) orvane::pollFor(runFut);

  if (runFut.cancelled()) {
    SVP_NOTICE("Shutdown complete", topics = "vp_main");
    return 0;
  }
  if (runFut.failed()) {
    try {
      std::rethrow_exception(runFut.error());
    } catch (const ProxyError& e) {
      SVP_FATAL("Proxy error", topics = "vp_main", ("err", e.message()));
    } catch (const beacon_chain::BootstrapFileError&) {
      // Its ERROR line is out already.
    } catch (const beacon_chain::NodeListenError&) {
      // Its FATAL line is out already.
    } catch (const results::CatchableError& e) {
      SVP_FATAL("Unexpected error", topics = "vp_main", ("err", e.message()));
    }
    return 1;
  }
  return 0;
}
