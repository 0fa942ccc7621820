#pragma once
// What the program was built with: the compiler's version and commit.

#include <string>
#include <string_view>

namespace metrics {
class Registry;
}

namespace beacon_chain {

// The compiler's version banner and version text, fixed at build time.
std::string_view compilerVersionBanner();
std::string_view compilerVersion();

// The eight characters after "git hash: " on the banner's last such line, or
// an empty text.
std::string getCompilerGitHash(std::string_view banner = compilerVersionBanner());

// Registers the "kru_version" gauge, set to 1 with the two label values.
void registerBuildInfo(metrics::Registry* registry = nullptr);

}  // namespace beacon_chain
