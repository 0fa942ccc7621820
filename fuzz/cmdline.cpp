// Fuzzes the command-line side of configuration loading. The first byte
// picks the mode: even, the rest is NUL-separated arguments for the loader
// (empty environment); odd, the rest is COMP_LINE, a NUL and COMP_POINT.
// Inputs naming absolute paths are skipped so no run reads outside files.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verified_proxy/cli/config.hpp"

using namespace verified_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (rest.find('/') != std::string_view::npos || rest.find('~') != std::string_view::npos) return 0;
  LoaderInput in;
  in.appName = "prog";
  if (data[0] % 2 == 0) {
    size_t start = 0;
    for (;;) {
      size_t nul = rest.find('\0', start);
      in.args.emplace_back(rest.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
    in.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  } else {
    size_t nul = rest.find('\0');
    std::string line(rest.substr(0, nul));
    std::string point = nul == std::string_view::npos ? "" : std::string(rest.substr(nul + 1));
    in.env = [line, point](std::string_view name) -> std::optional<std::string> {
      if (name == "COMP_LINE") return line;
      if (name == "COMP_POINT") return point;
      return std::nullopt;
    };
  }
  LoadOutcome o = loadConfiguration(in);
  // Loading either yields a configuration or says how the process ends.
  if (o.conf && o.exitStatus != 0) std::abort();
  if (!o.conf && !o.completion && o.exitStatus == 0 && o.out.empty()) std::abort();
  return 0;
}
