// sorvel_verified_proxy: the program entry.
//
// Loads the configuration (help, version, completion and configuration
// errors end here with their statuses) and sets up logging. The start-up
// sequence that builds the engine, the backends and the frontends is not
// part of this build yet, so a valid configuration ends with status 0.

#include <unistd.h>

#include <string>
#include <vector>

#include "metrics/runtime.hpp"
#include "strelko/init.hpp"
#include "verified_proxy/config.hpp"
#include "verified_proxy/log_setup.hpp"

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
  strelko::initLogging();
  metrics::initMetrics();
  LoaderInput input;
  input.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  input.appName = applicationName();
  input.env = processEnv();
  LoadOutcome outcome = loadConfiguration(input);
  writeAll(STDOUT_FILENO, outcome.out);
  writeAll(STDERR_FILENO, outcome.err);
  if (!outcome.conf) return outcome.exitStatus;
  if (!setupLogging(outcome.conf->logLevel)) return 1;
  return 0;
}
