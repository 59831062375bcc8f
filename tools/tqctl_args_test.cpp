#include "tools/tqctl_args.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/release_keys.h"

namespace tq::cli {
namespace {

Invocation Inv(Command command, void (*fill)(Invocation&) = nullptr) {
  Invocation inv;
  inv.command = command;
  if (fill) fill(inv);
  return inv;
}

Result<Invocation> Parse(std::vector<std::string> args) { return ParseArgs(args); }

TEST(ParseArgs, ReadsEveryCommandWithItsOptions) {
  struct Case {
    std::vector<std::string> args;
    Invocation expected;
  };
  const Case cases[] = {
      {{"--help"}, Inv(Command::Help)},
      {{"--version"}, Inv(Command::Version)},
      {{"manifest", "rel", "--base-url", "https://x.example/r", "--version", "1.2"},
       Inv(Command::Manifest,
           [](Invocation& i) {
             i.dir = "rel";
             i.baseURL = "https://x.example/r";
             i.version = "1.2";
           })},
      {{"manifest", "--version=1.2", "--base-url=http://h/", "rel", "--published-at",
        "2026-01-02 10:00", "--news", "news.json"},
       Inv(Command::Manifest,
           [](Invocation& i) {
             i.dir = "rel";
             i.baseURL = "http://h/";
             i.version = "1.2";
             i.publishedAt = "2026-01-02 10:00";
             i.newsFile = "news.json";
           })},
      {{"manifest", "r", "--base-url", "http://a", "--version", "1", "--chunks", "idx",
        "--chunks-base-url", "http://a/idx"},
       Inv(Command::Manifest,
           [](Invocation& i) {
             i.dir = "r";
             i.baseURL = "http://a";
             i.version = "1";
             i.chunksDir = "idx";
             i.chunksBaseURL = "http://a/idx";
           })},
      // A later occurrence of an option wins.
      {{"manifest", "r", "--base-url", "http://a", "--version", "1", "--version", "2"},
       Inv(Command::Manifest,
           [](Invocation& i) {
             i.dir = "r";
             i.baseURL = "http://a";
             i.version = "2";
           })},
      {{"update", "/games/d2"}, Inv(Command::Update, [](Invocation& i) { i.dir = "/games/d2"; })},
      {{"update", "g", "--manifest-url", "http://127.0.0.1:1/m.json"},
       Inv(Command::Update,
           [](Invocation& i) {
             i.dir = "g";
             i.manifestURL = "http://127.0.0.1:1/m.json";
           })},
      // "--" lets a folder start with a dash; "-" alone is an operand.
      {{"validate", "--", "-odd"}, Inv(Command::Validate, [](Invocation& i) { i.dir = "-odd"; })},
      {{"validate", "-"}, Inv(Command::Validate, [](Invocation& i) { i.dir = "-"; })},
      {{"probe"}, Inv(Command::Probe)},
      {{"probe", "127.0.0.1", "--port", "7000", "--timeout-ms=250"},
       Inv(Command::Probe,
           [](Invocation& i) {
             i.host = "127.0.0.1";
             i.port = 7000;
             i.timeoutMs = 250;
           })},
      // Addresses with a port, an IPv6 host and letters in any case are whole.
      {{"manifest", "r", "--base-url", "HTTPS://[::1]:8443/rel", "--version", "1", "--output",
        "m.json", "--previous=old.json"},
       Inv(Command::Manifest,
           [](Invocation& i) {
             i.dir = "r";
             i.baseURL = "HTTPS://[::1]:8443/rel";
             i.version = "1";
             i.outputFile = "m.json";
             i.previousManifest = "old.json";
           })},
      // Help after any command, even among other options.
      {{"manifest", "--help"}, Inv(Command::Help)},
      {{"update", "g", "-h"}, Inv(Command::Help)},
      {{"probe", "--port", "1", "--help"}, Inv(Command::Help)},
      {{"probe", "--port=1", "::1"},
       Inv(Command::Probe,
           [](Invocation& i) {
             i.host = "::1";
             i.port = 1;
           })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseArgs, RefusesWhatNoCommandTakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"sync"}, "unknown command \"sync\""},
      {{"--help", "update"}, "--help takes nothing else"},
      {{"--version", "x"}, "--version takes nothing else"},
      {{"validate"}, "validate needs a folder"},
      {{"validate", "a", "b"}, "unexpected argument \"b\""},
      {{"validate", ""}, "the folder must not be empty"},
      {{"validate", "a", "--port", "1"}, "unknown option \"--port\" for validate"},
      {{"update", "g", "--manifest-url"}, "--manifest-url needs a value"},
      {{"update", "g", "--manifest-url", "  "}, "--manifest-url needs an address"},
      {{"update", "g", "--base-url", "http://x"}, "unknown option \"--base-url\" for update"},
      {{"manifest", "r", "--version", "1"}, "manifest needs --base-url"},
      {{"manifest", "r", "--base-url", "http://x", "--version", "1", "--chunks", "i"},
       "--chunks and --chunks-base-url go together"},
      {{"manifest", "r", "--base-url", "http://x", "--version", "1", "--chunks-base-url",
        "http://x"},
       "--chunks and --chunks-base-url go together"},
      {{"manifest", "r", "--base-url", "http://x", "--version", "1", "--chunks", "i",
        "--chunks-base-url", "file:///i"},
       "--chunks-base-url must be an http:// or https:// address"},
      {{"manifest", "r", "--base-url", "http://x"}, "manifest needs --version"},
      {{"manifest", "r", "--base-url", "ftp://x", "--version", "1"},
       "--base-url must be an http:// or https:// address"},
      {{"manifest", "r", "--base-url", "https://", "--version", "1"}, "--base-url needs a host"},
      {{"manifest", "r", "--base-url", "http:///rel", "--version", "1"}, "--base-url needs a host"},
      {{"manifest", "r", "--base-url", "http://:80/rel", "--version", "1"},
       "--base-url needs a host"},
      {{"manifest", "r", "--base-url", "https://[]/r", "--version", "1"},
       "--base-url needs a host"},
      {{"manifest", "r", "--base-url", " https://h/r", "--version", "1"},
       "--base-url must be an http:// or https:// address"},
      {{"manifest", "r", "--base-url", "https://h/my release", "--version", "1"},
       "--base-url must not hold blanks or control characters"},
      {{"manifest", "r", "--base-url", "https://h/r\n", "--version", "1"},
       "--base-url must not hold blanks or control characters"},
      {{"manifest", "r", "--base-url", "https://h/r?v=1", "--version", "1"},
       "--base-url must not hold a query or a fragment"},
      {{"manifest", "r", "--base-url", "https://u:p@h/r", "--version", "1"},
       "--base-url must not hold a user name or password"},
      {{"manifest", "r", "--base-url", "https://h:x/r", "--version", "1"},
       "--base-url has an invalid port"},
      {{"manifest", "r", "--base-url", "https://h:/r", "--version", "1"},
       "--base-url has an invalid port"},
      {{"manifest", "--base-url", "http://x", "--version", "1"}, "manifest needs a folder"},
      {{"probe", "a", "b"}, "unexpected argument \"b\""},
      {{"probe", ""}, "the host must not be empty"},
      {{"probe", "--port", "0"}, "--port needs a whole number from 1 to 65535, not \"0\""},
      {{"probe", "--port", "65536"}, "--port needs a whole number from 1 to 65535, not \"65536\""},
      {{"probe", "--port", "61x"}, "--port needs a whole number from 1 to 65535, not \"61x\""},
      {{"probe", "--port="}, "--port needs a whole number from 1 to 65535, not \"\""},
      {{"probe", "--timeout-ms", "-5"},
       "--timeout-ms needs a whole number from 1 to 600000, not \"-5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = Parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(ParseArgs, ReadsTheSigningCommandsAndOptions) {
  const std::string key = std::string(kTestPublicKey);
  auto parsed = Parse({"manifest", "r", "--base-url", "http://a", "--version", "1", "--serial",
                       "12", "--expires=2027-06-30T00:00:00Z"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->serial, 12);
  EXPECT_EQ(parsed->expires, "2027-06-30T00:00:00Z");
  parsed = Parse({"update", "g", "--public-key", key, "--public-key=" + key});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->publicKeys, (std::vector<std::string>{key, key}));
  EXPECT_EQ(Parse({"keygen", "release.key"}).value(),
            Inv(Command::Keygen, [](Invocation& i) { i.file = "release.key"; }));
  EXPECT_EQ(Parse({"sign", "--key", "k", "manifest.json"}).value(),
            Inv(Command::Sign, [](Invocation& i) {
              i.file = "manifest.json";
              i.keyFile = "k";
            }));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<std::string> manifest = {"manifest", "r",         "--base-url",
                                             "http://a", "--version", "1"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = manifest;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {with({"--serial", "0", "--expires", "2027-06-30T00:00:00Z"}),
       "--serial needs a whole number from 1 to 9223372036854775807, not \"0\""},
      {with({"--serial", "3"}), "--serial and --expires go together"},
      {with({"--expires", "2027-06-30T00:00:00Z"}), "--serial and --expires go together"},
      {with({"--serial", "3", "--expires", "2027-06-30"}),
       "--expires needs a UTC time such as 2027-06-30T00:00:00Z, not \"2027-06-30\""},
      {{"update", "g", "--public-key", "ecdsa-p256-pub:AAAA"},
       "--public-key: public key holds 3 bytes, not 65"},
      {{"keygen"}, "keygen needs a file"},
      {{"keygen", ""}, "the file must not be empty"},
      {{"keygen", "a", "b"}, "unexpected argument \"b\""},
      {{"sign", "manifest.json"}, "sign needs --key"},
      {{"sign", "--key", "k"}, "sign needs a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto refused = Parse(c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
  const std::string help(HelpText());
  for (const char* word : {"keygen", "sign", "--key", "--serial", "--expires", "--public-key"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(HelpText, DescribesEveryCommandAndOption) {
  const std::string help(HelpText());
  for (const char* word : {"manifest", "update", "validate", "probe", "--base-url", "--version",
                           "--published-at", "--news", "--previous", "--output", "--manifest-url",
                           "--port", "--timeout-ms", "--help", "TQ_MANIFEST_URL"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tq::cli
