// The loader in-process: defaults, precedence of command line, environment
// and file per option, lists taken whole from one source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "verified_proxy/cli/config.hpp"

namespace verified_proxy {
namespace {

struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

LoadOutcome load(std::vector<std::string> args, const Env& env = {}) {
  LoaderInput in;
  in.args = std::move(args);
  in.appName = "sorvel_verified_proxy";
  in.env = env.lookup();
  return loadConfiguration(in);
}

VerifiedProxyConf conf(std::vector<std::string> args, const Env& env = {}) {
  LoadOutcome o = load(std::move(args), env);
  EXPECT_TRUE(o.conf.isSome()) << o.err;
  return o.conf.valueOr(VerifiedProxyConf{});
}

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& content) {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("svp-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".toml");
    std::ofstream(path) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string arg() const { return "--config-file=" + path.string(); }
};

// The record description and the option table list the same fields.
static_assert(std::tuple_size_v<decltype(recordFields(static_cast<const VerifiedProxyConf*>(nullptr)))> == optionCount);

TEST(ConfigLoader, Defaults) {
  VerifiedProxyConf c = conf({});
  EXPECT_EQ(c.logLevel, "INFO");
  EXPECT_EQ(c.logFormat, StdoutLogKind::autoKind);
  EXPECT_EQ(c.frontendUrls, std::vector<std::string>{"http://127.0.0.1:8545"});
  EXPECT_EQ(c.opFrontendUrls, std::vector<std::string>{"http://127.0.0.1:8546"});
  EXPECT_EQ(c.p2pNat, "any");
  EXPECT_EQ(c.p2pTcpPort, 9000);
  EXPECT_EQ(c.p2pUdpPort, 9000);
  EXPECT_EQ(c.p2pMaxPeers, 160);
  EXPECT_EQ(c.p2pPeerTarget, 8);
  EXPECT_TRUE(c.syncHeaderStore);
  EXPECT_FALSE(c.p2pEnabled);
  EXPECT_EQ(c.freezeAtSlot, 0u);
  EXPECT_EQ(c.accountCacheLen, 128);
  EXPECT_EQ(c.codeCacheLen, 64);
  EXPECT_EQ(c.storageCacheLen, 256);
  EXPECT_EQ(c.headerStoreLen, 256);
  EXPECT_EQ(c.maxBlockWalk, 1000u);
  EXPECT_EQ(c.maxWindowJumps, 500u);
  EXPECT_EQ(c.parallelBlockDownloads, 10u);
  EXPECT_EQ(c.maxLightClientUpdates, 128u);
  EXPECT_TRUE(c.eth2Network.isNone());
  EXPECT_TRUE(c.trustedBlockRoot.isNone());
  EXPECT_TRUE(c.dataDir.isNone());
  EXPECT_TRUE(c.configFile.isNone());
  EXPECT_TRUE(c.executionApiUrls.empty());
  EXPECT_TRUE(c.p2pBootstrapNodesFile.empty());
  EXPECT_EQ(c.httpRequestTimeout, 30u);
  EXPECT_EQ(c.httpThreads, 0u);
  EXPECT_EQ(c.wsIdleTimeout, 60u);
  EXPECT_EQ(c.wsMessageTimeout, 30u);
  EXPECT_EQ(c.maxConnections, 1000u);
  EXPECT_EQ(c.maxBatchSize, 1000u);
  EXPECT_EQ(c.maxBatchResponseSize, 25000000u);
  EXPECT_EQ(c.maxRequestMemory, 268435456u);
  EXPECT_EQ(c.maxAnswerMemory, 536870912u);
  EXPECT_EQ(c.blockCacheMemory, 67108864u);
  EXPECT_EQ(c.maxCallsInFlight, 10000u);
  EXPECT_EQ(c.writeTimeout, 30u);
  EXPECT_EQ(c.maxProofKeys, 256u);
  EXPECT_EQ(c.evmWorkers, 0u);
  EXPECT_EQ(c.evmQueue, 256u);
  EXPECT_EQ(c.evmTimeout, 10u);
  EXPECT_EQ(c.stopGrace, 3u);
  EXPECT_EQ(c.backendTimeout, 10u);
}

// Each listener limit comes from the command line, its environment
// variable or its TOML key, like every other option.
TEST(ConfigLoader, ListenerLimitsFromEverySource) {
  struct Case {
    std::string option;
    uint64_t VerifiedProxyConf::*field;
  };
  const Case cases[] = {
      {"http-request-timeout", &VerifiedProxyConf::httpRequestTimeout},
      {"http-threads", &VerifiedProxyConf::httpThreads},
      {"ws-idle-timeout", &VerifiedProxyConf::wsIdleTimeout},
      {"ws-message-timeout", &VerifiedProxyConf::wsMessageTimeout},
      {"max-connections", &VerifiedProxyConf::maxConnections},
      {"max-batch-size", &VerifiedProxyConf::maxBatchSize},
      {"max-batch-response-size", &VerifiedProxyConf::maxBatchResponseSize},
      {"max-request-memory", &VerifiedProxyConf::maxRequestMemory},
      {"max-answer-memory", &VerifiedProxyConf::maxAnswerMemory},
      {"block-cache-memory", &VerifiedProxyConf::blockCacheMemory},
      {"max-calls-in-flight", &VerifiedProxyConf::maxCallsInFlight},
      {"write-timeout", &VerifiedProxyConf::writeTimeout},
      {"max-proof-keys", &VerifiedProxyConf::maxProofKeys},
      {"evm-workers", &VerifiedProxyConf::evmWorkers},
      {"evm-queue", &VerifiedProxyConf::evmQueue},
      {"evm-timeout", &VerifiedProxyConf::evmTimeout},
      {"stop-grace", &VerifiedProxyConf::stopGrace},
      {"backend-timeout", &VerifiedProxyConf::backendTimeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conf({"--" + c.option + "=7"}).*c.field, 7u) << c.option;
    Env env;
    env.vars[envVarName("sorvel_verified_proxy", c.option)] = "8";
    EXPECT_EQ(conf({}, env).*c.field, 8u) << c.option;
    TempFile file(c.option + " = 9\n");
    EXPECT_EQ(conf({file.arg()}).*c.field, 9u) << c.option;
    EXPECT_EQ(load({"--" + c.option + "=-1"}).exitStatus, 1) << c.option;
  }
}

// A number past its option's bound ends loading with status 1, naming the
// option, the value and the bound, wherever it was given; the bound itself
// is taken.
TEST(ConfigLoader, BoundsRefusedFromEverySource) {
  struct Case {
    std::string option, atBound, beyond, why;
  };
  const Case cases[] = {
      {"http-threads", "64", "65", "65 is out of range: it takes 0 to 64"},
      {"evm-workers", "1024", "1025", "1025 is out of range: it takes 0 to 1024"},
      {"evm-queue", "2147483647", "2147483648", "2147483648 is out of range: it takes 0 to 2147483647"},
      {"stop-grace", "3600", "3601", "3601 is out of range: it takes 0 to 3600"},
      {"backend-timeout", "86400", "86401", "86401 is out of range: it takes 0 to 86400"},
      {"ws-idle-timeout", "9223372036", "9223372037", "9223372037 is out of range: it takes 0 to 9223372036"},
      {"max-connections", "9223372036854775807", "9223372036854775808",
       "9223372036854775808 is out of range: it takes 0 to 9223372036854775807"},
      {"debug-max-lc-updates", "1", "0", "0 is out of range: it takes 1 to 128"},
      {"debug-parallel-downloads", "1", "0", "0 is out of range: it takes 1 or more"},
      {"debug-header-store-len", "0", "-1", "-1 is out of range: it takes 0 or more"},
      {"p2p-max-peers", "1", "0", "0 is out of range: it takes 1 to 3074457345618258602"},
      // Past what the type holds, or a sign an unsigned option does not
      // take: the same text as a bound.
      {"max-connections", "0", "-5", "-5 is out of range: it takes 0 to 9223372036854775807"},
      {"evm-timeout", "2147483647", "99999999999999999999",
       "99999999999999999999 is out of range: it takes 0 to 2147483647"},
      {"debug-max-walk", "18446744073709551615", "18446744073709551616",
       "18446744073709551616 is out of range: it takes 0 to 18446744073709551615"},
      {"debug-max-walk", "0", "-1", "-1 is out of range: it takes 0 or more"},
      {"p2p-tcp-port", "65535", "-1", "-1 is out of range: it takes 0 to 65535"},
      {"debug-header-store-len", "9223372036854775807", "9223372036854775808",
       "9223372036854775808 is out of range: it takes 0 to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    const std::string cli =
        "Error while processing the \x1b[34m" + c.option + "=" + c.beyond + "\x1b[0m parameter: " + c.why + "\x1b[0m\n";
    LoadOutcome o = load({"--" + c.option + "=" + c.beyond});
    EXPECT_EQ(o.exitStatus, 1) << c.option;
    EXPECT_TRUE(o.err.starts_with(cli)) << o.err;
    Env env;
    env.vars[envVarName("sorvel_verified_proxy", c.option)] = c.beyond;
    o = load({}, env);
    EXPECT_EQ(o.exitStatus, 1) << c.option;
    EXPECT_TRUE(o.err.starts_with(cli)) << o.err;
    TempFile file("# limits\n" + c.option + " = " + c.beyond + "\n");
    o = load({file.arg()});
    EXPECT_EQ(o.exitStatus, 1) << c.option;
    const std::string at = "(2, " + std::to_string(c.option.size() + 4) + ") ";
    EXPECT_NE(o.err.find(file.path.string() + at + c.option + " = " + c.beyond + ": " + c.why), std::string::npos)
        << o.err;
    EXPECT_TRUE(load({"--" + c.option + "=" + c.atBound}).conf.isSome()) << c.option;
  }
  // 0 turns a limit off, as it always did.
  for (std::string option : {"max-connections", "http-request-timeout", "write-timeout", "max-calls-in-flight"})
    EXPECT_TRUE(load({"--" + option + "=0"}).conf.isSome()) << option;
}

// The peer target takes at most the peer limit; one left at its default
// follows a lower limit.
TEST(ConfigLoader, PeerTargetBoundedByPeerLimit) {
  EXPECT_EQ(conf({"--p2p-max-peers=5"}).p2pPeerTarget, 8);
  EXPECT_EQ(conf({"--p2p-max-peers=5", "--p2p-peer-target=5"}).p2pPeerTarget, 5);
  const std::string why =
      "Error while processing the \x1b[34mp2p-peer-target=6\x1b[0m parameter: 6 is out of "
      "range: it takes 1 to p2p-max-peers, 5\x1b[0m\n";
  LoadOutcome o = load({"--p2p-max-peers=5", "--p2p-peer-target=6"});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_TRUE(o.err.starts_with(why)) << o.err;
  TempFile file("p2p-peer-target = 6\np2p-max-peers = 5\n");
  o = load({file.arg()});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_TRUE(o.err.starts_with(why)) << o.err;
  EXPECT_EQ(load({"--p2p-peer-target=0"}).exitStatus, 1);
}

TEST(ConfigLoader, CommandLineValues) {
  VerifiedProxyConf c = conf({"--listen-url=ws://127.0.0.1:9545", "--execution-api-url=A", "--execution-api-url:B",
                              "--log-level=DEBUG", "--log-level=TRACE", "--log-format=no_colors", "--p2p",
                              "--network=Sepolia", "--data-dir=/x", "--debug-sync-header-store=off"});
  EXPECT_EQ(c.frontendUrls, std::vector<std::string>{"ws://127.0.0.1:9545"});
  EXPECT_EQ(c.executionApiUrls, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.logLevel, "TRACE");
  EXPECT_EQ(c.logFormat, StdoutLogKind::nocolors);
  EXPECT_TRUE(c.p2pEnabled);
  EXPECT_EQ(c.eth2Network.value(), "Sepolia");
  EXPECT_EQ(c.dataDir.value(), "/x");
  EXPECT_FALSE(c.syncHeaderStore);
}

TEST(ConfigLoader, PrecedencePerOptionNeverMixed) {
  TempFile file(
      "log-level = 'WARN'\nnetwork = 'hoodi'\np2p-max-peers = 7\n"
      "execution-api-url = ['file-a', 'file-b']\nbeacon-api-url = ['file-beacon']\n"
      "listen-url = ['file-listen']\n");
  Env env;
  env.vars["SORVEL_VERIFIED_PROXY_NETWORK"] = "sepolia";
  env.vars["SORVEL_VERIFIED_PROXY_EXECUTION_API_URL"] = "env-a";
  env.vars["SORVEL_VERIFIED_PROXY_P2P_MAX_PEERS"] = "9";
  VerifiedProxyConf c = conf({file.arg(), "--p2p-max-peers=11", "--beacon-api-url=cli-beacon"}, env);
  EXPECT_EQ(c.p2pMaxPeers, 11);                                      // command line over environment and file
  EXPECT_EQ(c.eth2Network.value(), "sepolia");                       // environment over file
  EXPECT_EQ(c.logLevel, "WARN");                                     // file over default
  EXPECT_EQ(c.executionApiUrls, std::vector<std::string>{"env-a"});  // one element
  EXPECT_EQ(c.beaconApiUrls, std::vector<std::string>{"cli-beacon"});
  EXPECT_EQ(c.frontendUrls, std::vector<std::string>{"file-listen"});
  EXPECT_EQ(c.opFrontendUrls, std::vector<std::string>{"http://127.0.0.1:8546"});
  EXPECT_EQ(c.configFile.value(), file.path.string());
}

TEST(ConfigLoader, EnvironmentDetails) {
  Env empty;
  empty.vars["SORVEL_VERIFIED_PROXY_LOG_LEVEL"] = "";
  EXPECT_EQ(conf({}, empty).logLevel, "");  // set but empty still counts
  TempFile file("p2p-nat = 'none'\n");
  Env viaEnv;
  viaEnv.vars["SORVEL_VERIFIED_PROXY_CONFIG_FILE"] = file.path.string();
  VerifiedProxyConf c = conf({}, viaEnv);
  EXPECT_EQ(c.p2pNat, "none");  // a file named by the environment is read
  EXPECT_EQ(envVarName("proxy-x", "log-level"), "PROXY_X_LOG_LEVEL");
  EXPECT_EQ(envVarName("", "p2p"), "_P2P");
}

TEST(ConfigLoader, FailuresEndWithStatusOne) {
  LoadOutcome o = load({"--no-such-option=1"});
  EXPECT_FALSE(o.conf.isSome());
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.err,
            "Unknown option '--no-such-option'\x1b[0m\nTry \x1b[36msorvel_verified_proxy --help\x1b[0m for more "
            "information.\n");
  EXPECT_EQ(load({"--p2p-tcp-port=1", "plain"}).exitStatus, 1);
  Env bad;
  bad.vars["SORVEL_VERIFIED_PROXY_DEBUG_MAX_WALK"] = "-5";
  o = load({}, bad);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_NE(o.err.find("debug-max-walk=-5"), std::string::npos) << o.err;
  o = load({"--help"});
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_FALSE(o.conf.isSome());
  EXPECT_NE(o.out.find("--p2p-nat"), std::string::npos);
  // The debugging options come last, in a section of their own.
  EXPECT_GT(o.out.find("--debug-max-walk"), o.out.find("For debugging, testing and tuning:")) << o.out;
  EXPECT_GT(o.out.find("For debugging, testing and tuning:"), o.out.find("--backend-timeout")) << o.out;
}

// A configuration file that cannot be used ends loading with status 1,
// saying what is wrong with it: a directory, a key no option has (with the
// option meant), named by the command line or by its environment variable.
TEST(ConfigLoader, ConfigFileMistakesSayWhatToFix) {
  const std::string hint = "Try \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string isDir = "Error while processing the \x1b[34mconfig-file=" + dir +
                            "\x1b[0m parameter: it is a directory, not a file\x1b[0m\n" + hint;
  Env env;
  env.vars["SORVEL_VERIFIED_PROXY_CONFIG_FILE"] = dir;
  for (const LoadOutcome& o : {load({"--config-file=" + dir}), load({}, env)}) {
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.err, isDir);
  }
  TempFile typo("network = 'mainnet'\nexecution-api-urls = ['http://127.0.0.1:8545']\n");
  LoadOutcome o = load({typo.arg()});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.err, "Failed to load secondary sources: '" + typo.path.string() +
                       "(2, 1) unknown key 'execution-api-urls': did you mean 'execution-api-url'?'\x1b[0m\n" + hint);
}

// A URL option's value holding several URLs joined by commas ends loading
// with status 1, from the command line and from a variable, which is
// named and takes one URL; the URLs are shown without their secrets.
TEST(ConfigLoader, SeveralUrlsInOneValueAreRefused) {
  const std::string hint = "Try \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  const std::string joined = "several URLs joined by a comma, which cannot stand in a host name";
  struct Case {
    std::string option, value, shown;
  };
  const Case cases[] = {
      {"execution-api-url", "http://127.0.0.1:1,http://127.0.0.1:8545", "http://127.0.0.1:1,http://127.0.0.1:8545"},
      {"op-execution-api-url", "ws://a:1, ws://b:2", "ws://a:1, ws://b:2"},
      {"beacon-api-url", "https://u:pw@a.example/KEY1,https://b.example/KEY2",
       "https://a.example/\xE2\x80\xA6,https://b.example/\xE2\x80\xA6"},
      {"listen-url", "http://127.0.0.1:8545,ws://127.0.0.1:8546", "http://127.0.0.1:8545,ws://127.0.0.1:8546"},
      {"op-listen-url", "127.0.0.1:8546,127.0.0.1:8547", "127.0.0.1:8546,127.0.0.1:8547"},
      {"private-tx-url", "https://relay-a,relay-b", "https://relay-a,relay-b"},
      {"archive-url", "https://a.example/?k=SECRET,https://b.example",
       "https://a.example/\xE2\x80\xA6,https://b.example"},
  };
  for (const auto& c : cases) {
    LoadOutcome o = load({"--" + c.option + "=" + c.value});
    EXPECT_EQ(o.exitStatus, 1) << c.option;
    EXPECT_EQ(o.err, "Error while processing the \x1b[34m" + c.option + "=" + c.shown + "\x1b[0m parameter: " + joined +
                         ": give --" + c.option + " once per URL\x1b[0m\n" + hint);
    Env env;
    const std::string variable = envVarName("sorvel_verified_proxy", c.option);
    env.vars[variable] = c.value;
    o = load({}, env);
    EXPECT_EQ(o.exitStatus, 1) << c.option;
    EXPECT_EQ(o.err, "Error while processing the \x1b[34m" + variable + "=" + c.shown + "\x1b[0m variable: " + joined +
                         "; a variable takes one URL: give a list on the command line, --" + c.option +
                         " once per URL, or in the TOML file, " + c.option +
                         " = [\"http://a:8545\", \"http://b:8545\"]\x1b[0m\n" + hint);
  }
  // A comma of the URL's own (a password, a query) is no list; nor is a
  // comma in another option's value.
  Env env;
  env.vars["SORVEL_VERIFIED_PROXY_EXECUTION_API_URL"] = "https://u:p,w@a.example/x?ids=1,2";
  EXPECT_EQ(conf({"--archive-url=https://b.example/?ids=3,4"}, env).executionApiUrls,
            std::vector<std::string>{"https://u:p,w@a.example/x?ids=1,2"});
  EXPECT_EQ(conf({"--log-level=INFO; DEBUG: vp_engine,vp_main"}).logLevel, "INFO; DEBUG: vp_engine,vp_main");
}

// A value given after a space, as many programs take it, is a stray
// argument here: the message names it, and the --option=value form it
// wants, before the option's empty value could be refused for another
// reason. A URL is shown without its secrets, a control byte written out.
TEST(ConfigLoader, StrayArgumentsNameTheWordAndTheEqualsForm) {
  const std::string head = "sorvel_verified_proxy does not accept arguments: ";
  const std::string tail = "\x1b[0m\nTry \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  const auto follows = [&](const std::string& word, const std::string& option) {
    return head + "'" + word + "' follows --" + option + ", which takes its value after '=': --" + option + "=" + word +
           tail;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--execution-api-url", "http://127.0.0.1:8545"}, follows("http://127.0.0.1:8545", "execution-api-url")},
      {{"--log-level=INFO", "--beacon-api-url", "https://u:pw@rpc.example/v1/KEY"},
       follows("https://rpc.example/\xE2\x80\xA6", "beacon-api-url")},
      {{"--listen-url", "u:pw@127.0.0.1:8545"}, follows("127.0.0.1:8545", "listen-url")},
      {{"--debug-max-walk", "5"}, follows("5", "debug-max-walk")},
      {{"--p2p", "true"}, follows("true", "p2p")},
      // A switch is whole alone: a word after it is only a stray word.
      {{"--p2p", "extra"}, head + "'extra'; an option takes its value after '=', as --option=value" + tail},
      {{"--Data-Dir", "/srv/svp"}, follows("/srv/svp", "data-dir")},
      {{"extra"}, head + "'extra'; an option takes its value after '=', as --option=value" + tail},
      {{"--p2p-tcp-port=1", "x\x1b[31m"},
       head + "'x\\x1B[31m'; an option takes its value after '=', as --option=value" + tail},
  };
  for (const auto& c : cases) {
    LoadOutcome o = load(c.args);
    EXPECT_EQ(o.exitStatus, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
  // The forms that take a value stay as they were.
  EXPECT_EQ(conf({"--execution-api-url=", "http://127.0.0.1:8545"}).executionApiUrls,
            std::vector<std::string>{"http://127.0.0.1:8545"});
  EXPECT_TRUE(conf({"--p2p", "--debug-max-walk=5"}).p2pEnabled);
}

// Blanks around a URL option's value (a line of a .env file saved with
// CRLF, a value pasted with a space) are read past, from every source and
// for every URL option.
TEST(ConfigLoader, BlanksAroundAUrlAreReadPast) {
  const std::pair<const char*, std::vector<std::string> VerifiedProxyConf::*> options[] = {
      {"execution-api-url", &VerifiedProxyConf::executionApiUrls},
      {"op-execution-api-url", &VerifiedProxyConf::opExecutionApiUrls},
      {"listen-url", &VerifiedProxyConf::frontendUrls},
      {"op-listen-url", &VerifiedProxyConf::opFrontendUrls},
      {"beacon-api-url", &VerifiedProxyConf::beaconApiUrls},
      {"private-tx-url", &VerifiedProxyConf::privateTxUrls},
      {"archive-url", &VerifiedProxyConf::archiveUrls},
  };
  const std::vector<std::string> url{"http://127.0.0.1:8545"};
  for (const auto& [option, member] : options) {
    Env env;
    env.vars[envVarName("sorvel_verified_proxy", option)] = "http://127.0.0.1:8545\r";
    EXPECT_EQ(conf({}, env).*member, url) << option;
    env.vars[envVarName("sorvel_verified_proxy", option)] = " \thttp://127.0.0.1:8545 \r\n";
    EXPECT_EQ(conf({}, env).*member, url) << option;
    EXPECT_EQ(conf({std::string("--") + option + "=http://127.0.0.1:8545  "}).*member, url) << option;
    EXPECT_EQ(conf({std::string("--") + option + "=", " http://127.0.0.1:8545\r"}).*member, url) << option;
    TempFile file(std::string(option) + " = [\"http://127.0.0.1:8545\\r\"]\n");
    EXPECT_EQ(conf({file.arg()}).*member, url) << option;
  }
}

// So are blanks and a CR or LF at either end of every other option's value,
// from the command line, the environment and the file: no folder whose name
// ends in a carriage return, no number or root refused for one.
TEST(ConfigLoader, BlanksAroundEveryValueAreReadPast) {
  const std::string root = "0x" + std::string(64, 'a');
  struct Case {
    const char* option;
    std::string value;
    std::function<bool(const VerifiedProxyConf&)> read;
  };
  const std::vector<Case> cases = {
      {"data-dir", "svp-data", [](const auto& c) { return c.dataDir.valueOr(std::string()) == "svp-data"; }},
      {"backend-timeout", "5", [](const auto& c) { return c.backendTimeout == 5u; }},
      {"log-level", "INFO", [](const auto& c) { return c.logLevel == "INFO"; }},
      {"trusted-block-root", root,
       [](const auto& c) { return c.trustedBlockRoot.isSome() && c.trustedBlockRoot.value()[31] == 0xaa; }},
      {"p2p-nat", "none", [](const auto& c) { return c.p2pNat == "none"; }},
      {"network", "sepolia", [](const auto& c) { return c.eth2Network.valueOr(std::string()) == "sepolia"; }},
      {"p2p", "true", [](const auto& c) { return c.p2pEnabled; }},
      {"p2p-max-peers", "+20", [](const auto& c) { return c.p2pMaxPeers == 20; }},
      {"log-format", "json", [](const auto& c) { return c.logFormat == StdoutLogKind::json; }},
  };
  for (const auto& c : cases) {
    const std::string variable = envVarName("sorvel_verified_proxy", c.option);
    for (const std::string& around : {std::string("\r"), std::string(" \t"), std::string("\r\n")}) {
      Env env;
      env.vars[variable] = c.value + around;
      EXPECT_TRUE(c.read(conf({}, env))) << c.option;
      env.vars[variable] = around + c.value + around;
      EXPECT_TRUE(c.read(conf({}, env))) << c.option;
      EXPECT_TRUE(c.read(conf({std::string("--") + c.option + "=" + c.value + around}))) << c.option;
    }
  }
  // A file's string value, a line break taken into it.
  TempFile file(
      "data-dir = \"svp-data\\r\"\nlog-level = ' INFO '\np2p-nat = \"none\\n\"\n"
      "trusted-block-root = \"" +
      root + "\\r\"\nlog-format = \"json \"\n");
  const VerifiedProxyConf c = conf({file.arg()});
  EXPECT_EQ(c.dataDir.valueOr(std::string()), "svp-data");
  EXPECT_EQ(c.logLevel, "INFO");
  EXPECT_EQ(c.p2pNat, "none");
  EXPECT_TRUE(c.trustedBlockRoot.isSome());
  EXPECT_EQ(c.logFormat, StdoutLogKind::json);
}

// A refusal shows the value as given, a control byte written out: no raw
// carriage return or terminal sequence reaches the terminal. What stands
// inside the value is still refused.
TEST(ConfigLoader, RefusalsShowControlBytesWrittenOut) {
  const std::string hint = "Try \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  struct Case {
    const char* option;
    std::string value, err;
  };
  const std::string root = std::string(32, 'a') + "\r" + std::string(31, 'a');
  const Case cases[] = {
      {"backend-timeout", "5\rx", "backend-timeout=5\\rx\x1b[0m parameter: invalid unsigned integer: 5\\rx"},
      {"trusted-block-root", root,
       "trusted-block-root=" + std::string(32, 'a') + "\\r" + std::string(31, 'a') +
           "\x1b[0m parameter: expected a 32-byte root as 64 hexadecimal digits, optionally prefixed by 0x"},
      {"p2p", "o\x1b[2Jn",
       "p2p=o\\x1B[2Jn\x1b[0m parameter: 'o\\x1B[2Jn' is not a valid boolean value. Supported "
       "values are on/off, yes/no, true/false or 1/0"},
  };
  for (const auto& c : cases) {
    for (bool fromEnv : {false, true}) {
      Env env;
      std::vector<std::string> args;
      if (fromEnv) env.vars[envVarName("sorvel_verified_proxy", c.option)] = c.value + "\r\n";
      else args.push_back(std::string("--") + c.option + "=" + c.value);
      LoadOutcome o = load(args, env);
      EXPECT_EQ(o.exitStatus, 1) << c.option;
      EXPECT_EQ(o.err, "Error while processing the \x1b[34m" + c.err + "\x1b[0m\n" + hint) << c.option;
      EXPECT_EQ(o.err.find('\r'), std::string::npos) << c.option;
    }
  }
}

// A value wholly in quotes (a Docker env_file keeps them) would be taken
// with them: refused, saying so, from a variable and from the command line.
// Quotes inside a value are its own.
TEST(ConfigLoader, QuotedValuesAreRefused) {
  const std::string hint = "Try \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  const std::string quoted = "the value is in quotes, which would be taken as part of it";
  struct Case {
    const char* option;
    std::string value, shown;
  };
  const Case cases[] = {
      {"execution-api-url", "\"http://127.0.0.1:8545\"", "\"http://127.0.0.1:8545\""},
      {"execution-api-url", "'https://u:pw@rpc.example/v3/KEY'", "'https://rpc.example/\xE2\x80\xA6'"},
      {"data-dir", "\"svp-data\"", "\"svp-data\""},
      {"backend-timeout", "'5'", "'5'"},
  };
  for (const auto& c : cases) {
    const std::string variable = envVarName("sorvel_verified_proxy", c.option);
    Env env;
    env.vars[variable] = c.value + "\r";
    LoadOutcome o = load({}, env);
    EXPECT_EQ(o.exitStatus, 1) << c.value;
    EXPECT_EQ(o.err, "Error while processing the \x1b[34m" + variable + "=" + c.shown + "\x1b[0m variable: " + quoted +
                         " (a Docker env_file keeps them): drop them\x1b[0m\n" + hint);
    o = load({std::string("--") + c.option + "=" + c.value});
    EXPECT_EQ(o.exitStatus, 1) << c.value;
    EXPECT_EQ(o.err, "Error while processing the \x1b[34m" + std::string(c.option) + "=" + c.shown +
                         "\x1b[0m parameter: " + quoted + ": drop them\x1b[0m\n" + hint);
    EXPECT_EQ(o.err.find("pw"), std::string::npos);
    EXPECT_EQ(o.err.find("KEY"), std::string::npos);
  }
  EXPECT_EQ(conf({"--p2p-nat=\"none"}).p2pNat, "\"none");
  EXPECT_EQ(conf({"--data-dir=\"a\"b"}).dataDir.valueOr(std::string()), "\"a\"b");
}

// An empty data dir (or one of blanks alone) would put the lock and the
// database at the root of the file system: refused from every source.
// Each source is named as the refusal of a quoted value names it: the
// parameter, the variable, the file's line.
TEST(ConfigLoader, AnEmptyDataDirIsRefused) {
  const std::string why =
      ": an empty path names no folder: give the folder, or leave data-dir out to persist nothing\x1b[0m\nTry "
      "\x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  Env env;
  env.vars["SORVEL_VERIFIED_PROXY_DATA_DIR"] = " ";
  TempFile file("data-dir = \"\"\n");
  const std::pair<LoadOutcome, std::string> cases[] = {
      {load({"--data-dir="}), "\x1b[34mdata-dir=\x1b[0m parameter"},
      {load({}, env), "\x1b[34mSORVEL_VERIFIED_PROXY_DATA_DIR= \x1b[0m variable"},
      {load({file.arg()}), "\x1b[34mdata-dir = \"\"\x1b[0m line of " + file.path.string()},
  };
  for (const auto& [o, given] : cases) {
    EXPECT_EQ(o.exitStatus, 1);
    EXPECT_EQ(o.err, "Error while processing the " + given + why);
  }
}

// A copy of the program under another name reads the variables of its own
// name; those of the documented name, set beside, are named at the start.
TEST(ConfigLoader, ARenamedProgramNamesTheVariablesItDoesNotRead) {
  Env env;
  env.vars["SORVEL_VERIFIED_PROXY_DATA_DIR"] = "/var/lib/svp";
  env.vars["SORVEL_VERIFIED_PROXY_EXECUTION_API_URL"] = "http://a:8545";
  env.vars["VERIFIED_PROXY_LOG_LEVEL"] = "DEBUG";
  LoaderInput in{{}, "verified-proxy", env.lookup()};
  const LoadOutcome renamed = loadConfiguration(in);
  ASSERT_TRUE(renamed.conf.isSome()) << renamed.err;
  EXPECT_EQ(renamed.envPrefix, "VERIFIED_PROXY_");
  EXPECT_EQ(renamed.unreadVariables,
            (std::vector<std::string>{"SORVEL_VERIFIED_PROXY_DATA_DIR", "SORVEL_VERIFIED_PROXY_EXECUTION_API_URL"}));
  EXPECT_TRUE(renamed.conf->dataDir.isNone());
  // Under its own name nothing is left unread.
  EXPECT_TRUE(load({}, env).unreadVariables.empty());
}

// A leading '~' of a path option is the home directory (HOME), from the
// command line, the environment and the file alike, so that the data dir
// is one folder wherever the proxy starts; where it cannot be read, the
// start ends naming the value and why.
TEST(ConfigLoader, HomeInPathOptions) {
  const auto home = std::filesystem::temp_directory_path() / ("svp-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::ofstream(home / "svp.toml") << "data-dir = \"~/from-file\"\nnetwork = \"~/nets/devnet\"\n"
                                   << "p2p-bootstrap-nodes-file = \"~/enrs.txt\"\n";
  Env env;
  env.vars["HOME"] = home.string();
  const std::string h = home.string();
  EXPECT_EQ(conf({"--data-dir=~/svp-data"}, env).dataDir.valueOr(std::string()), h + "/svp-data");
  EXPECT_EQ(conf({"--data-dir=~"}, env).dataDir.valueOr(std::string()), h);
  VerifiedProxyConf fromFile = conf({"--config-file=~/svp.toml"}, env);
  EXPECT_EQ(fromFile.configFile.valueOr(std::string()), h + "/svp.toml");
  EXPECT_EQ(fromFile.dataDir.valueOr(std::string()), h + "/from-file");
  EXPECT_EQ(fromFile.eth2Network.valueOr(std::string()), h + "/nets/devnet");
  EXPECT_EQ(fromFile.p2pBootstrapNodesFile, h + "/enrs.txt");
  Env viaEnv = env;
  viaEnv.vars["SORVEL_VERIFIED_PROXY_DATA_DIR"] = "~/from-env";
  EXPECT_EQ(conf({}, viaEnv).dataDir.valueOr(std::string()), h + "/from-env");
  // A '~' elsewhere, or in another option's value, is a character.
  EXPECT_EQ(conf({"--data-dir=./~"}, env).dataDir.valueOr(std::string()), "./~");
  EXPECT_EQ(conf({"--p2p-nat=~/x"}, env).p2pNat, "~/x");

  const std::string hint = "\x1b[0m\nTry \x1b[36msorvel_verified_proxy --help\x1b[0m for more information.\n";
  const std::string unset = "~ stands for the home directory, and HOME is not set: give the path in full";
  LoadOutcome o = load({"--data-dir=~/svp-data"});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.err, "Error while processing the \x1b[34mdata-dir=~/svp-data\x1b[0m parameter: " + unset + hint);
  o = load({"--config-file=" + (home / "svp.toml").string()});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.err, "Error while processing the \x1b[34mnetwork = \"~/nets/devnet\"\x1b[0m line of " +
                       (home / "svp.toml").string() + ": " + unset + hint);
  o = load({"--data-dir=~op/svp-data"}, env);
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.err,
            "Error while processing the \x1b[34mdata-dir=~op/svp-data\x1b[0m parameter: only ~/ is read as the "
            "home directory, not ~op: give the path in full" +
                hint);
  std::filesystem::remove_all(home);
}

TEST(ConfigLoader, CompletionRequestEndsLoading) {
  Env env;
  env.vars["COMP_LINE"] = "prog --p2p-t";
  env.vars["COMP_POINT"] = "12";
  LoadOutcome o = load({"--bogus"}, env);
  EXPECT_TRUE(o.completion);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_FALSE(o.conf.isSome());
  EXPECT_EQ(o.out, "--p2p-tcp-port=\n");
}

}  // namespace
}  // namespace verified_proxy
