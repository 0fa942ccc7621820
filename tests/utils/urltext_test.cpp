// Several URLs joined by commas in one text: what is read as joined, and
// how such a text is shown, secrets left out of every URL in it; one URL
// whose password ends its authority early. (The shown form of well-formed
// URLs is checked with the log forms, tests/strelko.)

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

// A password holding an unescaped '/', '?' or '#' ends the authority, as
// a URL reads, inside it: nothing before the URL's last '@' is shown, and
// what follows it only as a host and port. A well-formed URL is shown as
// before.
TEST(UrlText, NothingBeforeAnAtPastTheAuthority) {
  const std::string e = "\xE2\x80\xA6";
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"https://user:ab/cd@127.0.0.1:1", "https://" + e + "@127.0.0.1:1"},
      {"https://user:ab?cd@127.0.0.1:1/v2/KEY", "https://" + e + "@127.0.0.1:1/" + e},
      {"https://user:ab#cd@127.0.0.1:1", "https://" + e + "@127.0.0.1:1"},
      {"wss://u:p/a@b/c@rpc.example:443/v2/KEY?x=1", "wss://" + e + "@rpc.example:443/" + e},
      {"http://tok/en@[::1]:8545/", "http://" + e + "@[::1]:8545"},
      {"user:ab/cd@127.0.0.1:1", e + "@127.0.0.1:1"},
      // What follows the '@' is no host: nothing of it either.
      {"https://user:ab/x?q=a@b&key=SECRET", "https://" + e},
      {"https://tok/ab?q=a@", "https://" + e},
      {"https://u:ab?token=x@SECRET", "https://" + e},
      // An authority no server's (a word, a port that is no number) may be
      // a user name and the start of a password.
      {"https://rpc:ab/cd@rpc.example", "https://" + e + "@rpc.example"},
      {"https://rpc.example:ab/cd@rpc.example", "https://" + e + "@rpc.example"},
      // The authority's own '@'s.
      {"https://user:pw@rpc.example:8545/v2/KEY", "https://rpc.example:8545/" + e},
      {"https://a@b@host?k=v", "https://host/" + e},
      {"http://127.0.0.1:8545/", "http://127.0.0.1:8545"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::redactedUrl(c.url), c.shown) << c.url;
    EXPECT_EQ(utils::redactedUrl(c.url).find("ab"), std::string::npos) << c.url;
    EXPECT_EQ(utils::redactedUrl(c.url).find("SECRET"), std::string::npos) << c.url;
  }
  // Joined to another, each URL is shown so.
  EXPECT_EQ(utils::redactedUrls("https://user:ab/cd@127.0.0.1:1,http://127.0.0.1:2"),
            "https://" + e + "@127.0.0.1:1,http://127.0.0.1:2");
}

// A server's words that echo what its URL holds of a key show none of it:
// each piece of the user-info, path, query and fragment long enough to be a
// key is masked, the host is not, nor short pieces.
TEST(UrlText, ServerWordsShowNoSecretOfTheUrl) {
  const std::string e = "\xE2\x80\xA6";
  struct Case {
    std::string url, text, shown;
  };
  const Case cases[] = {
      {"https://rpc.example.com/v2/KEY0123456", "limit reached for KEY0123456 at rpc.example.com /v2/",
       "limit reached for " + e + " at rpc.example.com /v2/"},
      {"https://alice:pa55word@rpc.example:8545/", "user alice, password pa55word", "user alice, password " + e},
      {"https://rpc.example/x?apikey=ZYXWVU9876&chain=mainnet", "key ZYXWVU9876 of mainnet", "key " + e + " of " + e},
      // A key that holds a shorter piece of the URL is masked whole.
      {"https://rpc.example/abcdef/abcdefghij", "abcdefghij and abcdef", e + " and " + e},
      {"http://127.0.0.1:8545", "127.0.0.1 is busy", "127.0.0.1 is busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::withoutUrlSecrets(c.text, c.url), c.shown) << c.url;
}

// An '@' in the path or the query of a URL whose authority is a server's
// host and port (no user-info) is the path's or the query's own: the host
// shown is the server's, the path and query hidden as ever.
TEST(UrlText, AnAtInThePathOrQueryShowsTheServer) {
  const std::string e = "\xE2\x80\xA6";
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/v3/KEY?email=me@example.com", "http://127.0.0.1:1/" + e},
      {"https://rpc.example/x?q=a@b&key=SECRET", "https://rpc.example/" + e},
      {"https://rpc.example/x?token=ab@SECRET", "https://rpc.example/" + e},
      {"https://rpc.example/k/ab@SECRET/x", "https://rpc.example/" + e},
      {"https://rpc.example:8545#ab@SECRET.example", "https://rpc.example:8545/" + e},
      {"wss://localhost:8546/ws?k=ab@SECRET", "wss://localhost:8546/" + e},
      {"http://[::1]:8545/v1/ab@SECRET", "http://[::1]:8545/" + e},
      {"rpc.example:1/ab@SECRET", "rpc.example:1/" + e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::redactedUrl(c.url), c.shown) << c.url;
    EXPECT_EQ(utils::redactedUrl(c.url).find("SECRET"), std::string::npos) << c.url;
  }
  EXPECT_EQ(utils::redactedUrls("http://127.0.0.1:1/v3/KEY?email=me@example.com,http://127.0.0.1:2"),
            "http://127.0.0.1:1/" + e + ",http://127.0.0.1:2");
}

}  // namespace
