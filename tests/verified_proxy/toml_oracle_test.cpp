// toml_dump (the proxy's TOML lexer) against Python's tomllib on a corpus of
// valid and invalid documents; invalid ones must fail at the expected
// line and column with the expected message.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.hpp"

namespace {

std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

TEST(TomlOracle, DumpAgreesWithTomllib) {
  auto dir = svptest::sourceDir() / "tests/verified_proxy";
  auto r = svptest::runCommand(
      {python(), (dir / "tools/toml_oracle.py").string(), TOML_DUMP_PATH, (dir / "toml_corpus").string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Every document of the corpus ran, none failed.
  size_t documents = 0;
  for (const char* sub : {"valid", "invalid"})
    for (const auto& e : std::filesystem::directory_iterator(dir / "toml_corpus" / sub))
      documents += e.path().extension() == ".toml";
  ASSERT_GT(documents, 40u) << "the corpus is missing";
  EXPECT_NE(r.out.find(std::to_string(documents) + " passed, 0 failed"), std::string::npos) << r.out;
}

}  // namespace
