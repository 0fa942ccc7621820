// The version source reports the project's version and the commit the build
// comes from (asked of git by the test, not by the build).
#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"
#include "utils/version.hpp"

TEST(Version, ReportsTheBuildsCommit) {
  // The version from the top-level "project(<name> VERSION <x.y.z> ...)".
  const std::string top = svptest::readTextFile(svptest::sourceDir() / "CMakeLists.txt");
  const size_t at = top.find("project(");
  ASSERT_NE(at, std::string::npos);
  std::istringstream words(top.substr(at, top.find(')', at) - at));
  std::string name, keyword, version;
  words >> name >> keyword >> version;
  ASSERT_EQ(keyword, "VERSION");
  EXPECT_EQ(utils::programVersion(), version);
  EXPECT_EQ(utils::gitCommit(), svptest::checkedOutCommit());
  EXPECT_EQ(utils::versionTag(), "v" + version + "-" + svptest::checkedOutCommit());
}
