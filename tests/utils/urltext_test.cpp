// Several URLs joined by commas in one text: what is read as joined, and
// how such a text is shown, secrets left out of every URL in it. (One
// URL's shown form is checked with the log forms, tests/strelko.)

#include <gtest/gtest.h>

#include <string>

#include "utils/urltext.hpp"

namespace {

TEST(UrlText, JoinedUrls) {
  struct Case {
    const char* text;
    bool joined;
    const char* shown;  // redactedUrls
  };
  const Case cases[] = {
      {"http://127.0.0.1:1,http://127.0.0.1:8545", true, "http://127.0.0.1:1,http://127.0.0.1:8545"},
      {"http://a:1, ws://b:2", true, "http://a:1, ws://b:2"},
      {"127.0.0.1:1,127.0.0.1:2", true, "127.0.0.1:1,127.0.0.1:2"},
      {"http://a,b:8545", true, "http://a,b:8545"},
      // A second URL after a path, its key and the first's left out.
      {"https://a.example/v3/KEY1,https://u:pw@b.example/KEY2", true,
       "https://a.example/\xE2\x80\xA6,https://b.example/\xE2\x80\xA6"},
      // A password with a comma hides in neither URL.
      {"http://u:p,w@a:1,http://b:2", true, "http://a:1,http://b:2"},
      // A comma of the URL's own.
      {"http://u:p,w@a:1/x", false, "http://a:1/\xE2\x80\xA6"},
      {"https://a.example/v3/KEY1,KEY2", false, "https://a.example/\xE2\x80\xA6"},
      {"https://a.example/x?ids=1,2", false, "https://a.example/\xE2\x80\xA6"},
      {"http://[::1]:8545", false, "http://[::1]:8545"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::joinsUrls(c.text), c.joined) << c.text;
    EXPECT_EQ(utils::redactedUrls(c.text), c.shown) << c.text;
  }
}

}  // namespace
