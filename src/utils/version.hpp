#pragma once
// The program's version and the commit it was built from: the one source of
// the version line, the start-up notice and the client identification.

#include <string>
#include <string_view>

namespace utils {

// The project's version number, "0.1.0".
std::string_view programVersion();

// The short hash (eight hex digits) of the commit the build comes from, read
// from git at every build; "00000000" for a tree without git.
std::string_view gitCommit();

// "v<version>-<commit>".
std::string versionTag();

// The program's name and version tag, the first line of its version text
// ("Sorvel Verified Proxy v0.1.0-1a2b3c4d").
std::string versionLine();

}  // namespace utils
