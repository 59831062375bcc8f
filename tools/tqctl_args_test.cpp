/*
 * Checks the table-driven command line from both ends: the parser turns argument lists into a
 * CommandLine, and the help functions turn the same kind of table into text. The parsing tests are
 * mostly rows of arguments, each with a whole expected CommandLine or an exact error message, and
 * a loop runs every row. Most tests use the table from Commands(); the last one brings a small
 * table of its own, which shows that parsing and layout follow whatever entries they are given.
 * Expected results hold pointers to table entries, so Commands() must yield the same entries at
 * each call. No command is run here.
 */
#include "tools/tqctl_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/release_keys.h"
#include "tools/tqctl.h"

namespace tq::cli {
namespace {

// The reference outlives the local `commands`, so this relies on Commands() being a view of a
// table that lasts. It must also be the table that Parse hands to the parser, since its address
// ends up in the expected CommandLine.
const CommandSpec& CommandNamed(std::string_view name) {
  const auto commands = Commands();
  const auto found =
      std::ranges::find_if(commands, [&](const CommandSpec& c) { return c.name == name; });
  EXPECT_NE(found, commands.end()) << name;
  return *found;
}

// Running the command `name` with the arguments that `fill` sets.
CommandLine Running(std::string_view name, void (*fill)(Invocation&) = nullptr) {
  // CommandLine compares `command` as a pointer: an equal copy of the entry would not match, so
  // the expected line takes the address of the table's own entry.
  CommandLine line{.ask = CommandLine::Ask::Run, .command = &CommandNamed(name)};
  // Fields that `fill` leaves alone keep the defaults of Invocation. Comparing the whole line
  // therefore also shows that the parser touched nothing else. A captureless lambda converts to
  // this plain function pointer; one with captures would not compile.
  if (fill) fill(line.inv);
  return line;
}

// `inv` stays at its defaults, so a request for help must come back without the arguments read on
// the way: "update g -h" expects an empty `dir`, not "g".
CommandLine HelpOf(std::string_view name) {
  return {.ask = CommandLine::Ask::Help, .command = &CommandNamed(name)};
}

// `args` ends with this call, yet the result may be kept: Invocation holds strings of its own, and
// `command` points into the table rather than into the arguments.
Result<CommandLine> Parse(std::vector<std::string> args) { return ParseArgs(Commands(), args); }

TEST(ParseArgs, ReadsEveryCommandWithItsOptions) {
  struct Case {
    std::vector<std::string> args;
    CommandLine expected;
  };
  // The first two rows stand without a command: `command` stays null, which for Help means the
  // text of the whole program and not that of one command.
  const Case cases[] = {
      {{"--help"}, {.ask = CommandLine::Ask::Help}},
      {{"--version"}, {.ask = CommandLine::Ask::Version}},
      {{"manifest", "rel", "--base-url", "https://x.example/r", "--version", "1.2"},
       Running("manifest",
               [](Invocation& i) {
                 i.dir = "rel";
                 i.baseURL = "https://x.example/r";
                 i.version = "1.2";
               })},
      {{"manifest", "--version=1.2", "--base-url=http://h/", "rel", "--published-at",
        "2026-01-02 10:00", "--news", "news.json"},
       Running("manifest",
               [](Invocation& i) {
                 // The operand is found between options here, and a value may follow "=" or come
                 // as the next argument. The slash that ends the base address is kept as typed.
                 i.dir = "rel";
                 i.baseURL = "http://h/";
                 i.version = "1.2";
                 // Free text: a blank in place of the "T" and a missing zone pass, although
                 // --expires, which goes through CheckUtcTime, would be refused in this form.
                 i.publishedAt = "2026-01-02 10:00";
                 i.newsFile = "news.json";
               })},
      {{"manifest", "r", "--base-url", "http://a", "--version", "1", "--chunks", "idx",
        "--chunks-base-url", "http://a/idx"},
       Running("manifest",
               [](Invocation& i) {
                 i.dir = "r";
                 i.baseURL = "http://a";
                 i.version = "1";
                 // These two are set together or not at all; the refusal rows of the next test
                 // give one without the other.
                 i.chunksDir = "idx";
                 i.chunksBaseURL = "http://a/idx";
               })},
      // A later occurrence of an option wins.
      {{"manifest", "r", "--base-url", "http://a", "--version", "1", "--version", "2"},
       Running("manifest",
               [](Invocation& i) {
                 i.dir = "r";
                 i.baseURL = "http://a";
                 // "1" is stored first and then overwritten by "2", since the option's Store is
                 // not repeatable. Giving it twice is no error.
                 i.version = "2";
               })},
      // Each mirror is kept, in order.
      {{"manifest", "r", "--base-url", "http://a/r", "--version", "1", "--mirror",
        "https://b.example/r", "--mirror=http://c:8080/x/"},
       Running("manifest",
               [](Invocation& i) {
                 i.dir = "r";
                 i.baseURL = "http://a/r";
                 i.version = "1";
                 // A repeatable option appends to its list. Both ways of giving a value feed the
                 // same list, and the port and the last slash of the second address stay as typed.
                 i.mirrors = {"https://b.example/r", "http://c:8080/x/"};
               })},
      {{"update", "/games/d2"}, Running("update", [](Invocation& i) { i.dir = "/games/d2"; })},
      {{"update", "g", "--parallel", "16"},
       Running("update",
               [](Invocation& i) {
                 i.dir = "g";
                 // 16 is the upper end of the accepted range; the next test refuses 17 and 0.
                 i.parallel = 16;
               })},
      {{"update", "g", "--limit-rate", "0"},
       Running("update",
               [](Invocation& i) {
                 i.dir = "g";
                 // 0 is a choice of its own, no limit, and differs from the default -1, which
                 // leaves the rate to the settings. A parser that took 0 for "not given" would
                 // fail here.
                 i.limitRate = 0;
               })},
      {{"manifest", "r", "--base-url", "http://a/r", "--version", "1", "--offer-channel",
        "beta  https://a/beta/manifest.json  Public beta, season 2 "},
       Running("manifest",
               [](Invocation& i) {
                 i.dir = "r";
                 i.baseURL = "http://a/r";
                 i.version = "1";
                 // The offer is checked but stored exactly as typed, with its double blanks and
                 // the blank at its end. Splitting it into name, address and title is left to
                 // ParseChannelOffer, so a reader of this field has to call that.
                 i.channelOffers = {"beta  https://a/beta/manifest.json  Public beta, season 2 "};
               })},
      {{"update", "g", "--manifest-url", "http://127.0.0.1:1/m.json"},
       Running("update",
               [](Invocation& i) {
                 i.dir = "g";
                 i.manifestURL = "http://127.0.0.1:1/m.json";
               })},
      // "--" lets a folder start with a dash; "-" alone is an operand.
      {{"validate", "--", "-odd"}, Running("validate", [](Invocation& i) { i.dir = "-odd"; })},
      {{"validate", "-"}, Running("validate", [](Invocation& i) { i.dir = "-"; })},
      {{"validate", "--", "--help"}, Running("validate", [](Invocation& i) { i.dir = "--help"; })},
      {{"probe"}, Running("probe")},
      {{"probe", "127.0.0.1", "--port", "7000", "--timeout-ms=250"},
       Running("probe",
               [](Invocation& i) {
                 // The operand comes before the options here and after them in the last row; both
                 // orders must give the same fields.
                 i.host = "127.0.0.1";
                 i.port = 7000;
                 i.timeoutMs = 250;
               })},
      // Addresses with a port, an IPv6 host and letters in any case are whole.
      {{"manifest", "r", "--base-url", "HTTPS://[::1]:8443/rel", "--version", "1", "--output",
        "m.json", "--previous=old.json"},
       Running("manifest",
               [](Invocation& i) {
                 i.dir = "r";
                 // The scheme is matched in any case but stored as typed. The colons inside the
                 // brackets belong to the host, so only what follows "]:" is the port, 8443.
                 i.baseURL = "HTTPS://[::1]:8443/rel";
                 i.version = "1";
                 i.outputFile = "m.json";
                 i.previousManifest = "old.json";
               })},
      // Help after any command, even among other options.
      {{"manifest", "--help"}, HelpOf("manifest")},
      {{"update", "g", "-h"}, HelpOf("update")},
      {{"probe", "--port", "1", "--help"}, HelpOf("probe")},
      {{"probe", "--port=1", "::1"},
       Running("probe",
               [](Invocation& i) {
                 // "--port=1" already holds its value, so the next argument is free to be the
                 // operand. "::1" begins with a colon, not a dash, and needs no "--" before it.
                 i.host = "::1";
                 i.port = 1;
               })},
  };
  for (const Case& c : cases) {
    // Adds the arguments to any failure inside this round of the loop; without it a failure would
    // not tell which row it came from.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = Parse(c.args);
    // ASSERT leaves the test here, because the next line reads the value and a refused line has
    // none.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// A value may begin with a dash: in "--limit-rate -1" the -1 is taken as the value and fails the
// range check, instead of being read as an option. That keeps -1, the default that means "the
// settings' choice", from being typed by hand.
TEST(ParseArgs, RefusesWhatNoCommandTakes) {
  // An empty value counts as not given for text options, so "--version=" ends in "manifest needs
  // --version". A number option checks it all the same: "--port=" is refused as no whole number.
  struct Case {
    std::vector<std::string> args;
    // The whole message, compared for equality, so rewording an error means changing its row here.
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
      // An empty value is no value.
      {{"manifest", "r", "--base-url", "http://x", "--version="}, "manifest needs --version"},
      {{"manifest", "r", "--base-url", "http://x", "--version", "1",
        "--chunks=", "--chunks-base-url", "http://x"},
       "--chunks and --chunks-base-url go together"},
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
      {{"manifest", "r", "--base-url", "http://x", "--version", "1", "--mirror", "http://m/r",
        "--mirror", "https://m/r?v=1"},
       "--mirror must not hold a query or a fragment"},
      {{"update", "g", "--parallel", "0"},
       "--parallel needs a whole number from 1 to 16, not \"0\""},
      {{"update", "g", "--parallel", "17"},
       "--parallel needs a whole number from 1 to 16, not \"17\""},
      {{"update", "g", "--limit-rate", "-1"},
       "--limit-rate needs a whole number from 0 to 1000000000, not \"-1\""},
      {{"manifest", "r", "--base-url", "http://x", "--version", "1", "--offer-channel",
        "beta https://a/beta.json"},
       "--offer-channel: needs NAME URL TITLE, not \"beta https://a/beta.json\""},
      {{"manifest", "r", "--base-url", "http://x", "--version", "1", "--offer-channel",
        "beta a/beta.json Beta"},
       "--offer-channel: channel \"beta\": its manifest address \"a/beta.json\" is no http(s) "
       "address with a host"},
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
    // A line that is wrongly accepted has no error to read, so the test stops here before the next
    // line asks for one.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(ParseArgs, ReadsTheSigningCommandsAndOptions) {
  auto parsed = Parse({"manifest", "r", "--base-url", "http://a", "--version", "1", "--serial",
                       "12", "--expires=2027-06-30T00:00:00Z"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Only the two fields of interest are compared here; the rows above already cover the rest of a
  // manifest line.
  EXPECT_EQ(parsed->inv.serial, 12);
  EXPECT_EQ(parsed->inv.expires, "2027-06-30T00:00:00Z");
  // Each key is read into a key once, here, and kept in the order given.
  const PublicKey first = ParsePublicKey(kTestPublicKey).value();
  // A newly made key differs from the fixed one, so the comparison below would notice a swapped
  // order or a key stored twice. Its text form goes through FormatPublicKey and must be read back
  // as the same key.
  const PublicKey second = GeneratePrivateKey().value().publicKey;
  // The blank before the key and the newline after it must not matter, as happens when a key is
  // pasted or read from a file.
  parsed = Parse({"update", "g", "--public-key", " " + std::string(kTestPublicKey) + "\n",
                  "--public-key=" + FormatPublicKey(second)});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->inv.releaseKeys, (std::vector<PublicKey>{first, second}));
  EXPECT_EQ(Parse({"keygen", "release.key"}).value(),
            Running("keygen", [](Invocation& i) { i.file = "release.key"; }));
  // The operand stands between two --key options, one in each form; the key files keep the order
  // of the command line.
  EXPECT_EQ(Parse({"sign", "--key", "old.key", "manifest.json", "--key=new.key"}).value(),
            Running("sign", [](Invocation& i) {
              i.file = "manifest.json";
              i.keyFiles = {"old.key", "new.key"};
            }));
  // The name uses each kind of character that is allowed after the first: letters, a digit, "-",
  // "." and "_".
  EXPECT_EQ(Parse({"manifest", "r", "--base-url", "http://a", "--version", "1", "--channel",
                   "beta-2.x_y"})
                .value()
                .inv.channel,
            "beta-2.x_y");
  // "--deep" is a flag and must not swallow the address after it. An option with a value stands
  // between the two addresses, and both still land in `addresses`, the first one first.
  EXPECT_EQ(Parse({"verify", "--deep", "https://h/m.json", "--channel", "staging",
                   "https://mirror/m.json"})
                .value(),
            Running("verify", [](Invocation& i) {
              i.addresses = {"https://h/m.json", "https://mirror/m.json"};
              i.deep = true;
              i.channel = "staging";
            }));
  EXPECT_EQ(Parse({"inspect", "m.json", "--json"}).value(), Running("inspect", [](Invocation& i) {
              i.source = "m.json";
              i.json = true;
            }));
  // renew shares `serial`, `expires` and `outputFile` with manifest but keeps its operand in
  // `file`, not in `dir`.
  EXPECT_EQ(Parse({"renew", "m.json", "--serial", "4", "--expires", "2027-06-30T00:00:00Z",
                   "--output", "new.json"})
                .value(),
            Running("renew", [](Invocation& i) {
              i.file = "m.json";
              i.serial = 4;
              i.expires = "2027-06-30T00:00:00Z";
              i.outputFile = "new.json";
            }));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Complete and valid by itself, so a refusal of a row built on it comes from the arguments added
  // to it.
  const std::vector<std::string> manifest = {"manifest", "r",         "--base-url",
                                             "http://a", "--version", "1"};
  // Works on a copy of the base line, so the rows do not pile up on one another.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = manifest;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The same missing partner gives two messages. For manifest the pair is optional, so "--serial
  // 3" alone says that the two go together; for renew both are required, so it says "renew needs
  // --expires". Serial 0 is refused because 0 in the field means none. "AAAA" is four base64
  // characters and so three bytes, and 33 letters are one more than a channel name may have. An
  // empty address after a good one is refused too.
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
      {{"sign", "manifest.json", "--key", ""}, "sign needs --key"},
      {{"sign", "--key", "k"}, "sign needs a file"},
      {with({"--channel", "Live"}),
       "--channel: channel \"Live\" is no channel name (1 to 32 lower-case letters, digits, "
       "\"-\", \"_\" and \".\", starting with a letter or a digit)"},
      {with({"--channel", "-x"}),
       "--channel: channel \"-x\" is no channel name (1 to 32 lower-case letters, digits, \"-\", "
       "\"_\" and \".\", starting with a letter or a digit)"},
      {{"update", "g", "--channel", std::string(33, 'a')},
       "--channel: channel \"" + std::string(33, 'a') +
           "\" is no channel name (1 to 32 lower-case letters, digits, \"-\", \"_\" and \".\", "
           "starting with a letter or a digit)"},
      {{"verify", "https://h/m.json", "--deep=yes"}, "--deep takes no value"},
      {{"verify", "https://h/m.json", ""}, "the address must not be empty"},
      {{"verify"}, "verify needs an address"},
      {{"renew", "m.json", "--serial", "2"}, "renew needs --expires"},
      {{"renew", "m.json"}, "renew needs --serial"},
      {{"inspect"}, "inspect needs a manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto refused = Parse(c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(HelpText, DescribesEveryCommandAndOption) {
  // The words below include more than commands and options: an environment variable, the default
  // port of probe, and exit status 130, which is kExitInterrupted. A change to one of these in the
  // help has to be made in the list as well.
  const std::string help = HelpText(Commands());
  for (const char* word : {"publish",
                           "--upload",
                           "--rollback",
                           "--expires-in",
                           "manifest",
                           "update",
                           "validate",
                           "probe",
                           "keygen",
                           "sign",
                           "inspect",
                           "verify",
                           "renew",
                           "--channel",
                           "--deep",
                           "--json",
                           "--base-url",
                           "--version",
                           "--published-at",
                           "--news",
                           "--previous",
                           "--output",
                           "--chunks-base-url",
                           "--serial",
                           "--expires",
                           "--manifest-url",
                           "--public-key",
                           "--parallel",
                           "--limit-rate",
                           "--offer-channel",
                           "--mirror",
                           "--port",
                           "--timeout-ms",
                           "--key",
                           "--help",
                           "TQ_MANIFEST_URL",
                           "(default 6112)",
                           "130 when Ctrl-C"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  // The usage shows what each command needs, what may come, what goes together and
  // what may be given more than once.
  for (const char* usage :
       {"\n  tqctl manifest RELEASE_DIR --base-url URL --version VERSION [--published-at TEXT]\n",
        " [--offer-channel 'NAME URL TITLE']... [--chunks DIR --chunks-base-url URL]\n",
        " [--serial N --expires TIME] [--channel NAME]\n",
        "\n  tqctl update GAME_DIR [--manifest-url URL] [--public-key KEY]... [--channel NAME]\n   "
        "            [--parallel N] [--limit-rate KBPS]\n",
        "\n  tqctl repair GAME_DIR [--manifest-url URL] [--public-key KEY]... [--channel NAME]\n",
        "\n  tqctl probe [HOST] [--port N] [--timeout-ms N]\n",
        "\n  tqctl sign FILE --key KEY_FILE... [--allow-no-serial]\n",
        "\n  tqctl verify URL... [--public-key KEY]... [--channel NAME] [--deep]\n",
        "\n  tqctl renew MANIFEST --serial N --expires TIME [--output FILE]\n"})
    EXPECT_NE(help.find(usage), std::string::npos) << usage;
  // The names stand in the order of the table, joined by "|". A command that is added, renamed or
  // moved changes this line.
  EXPECT_EQ(
      UsageLine(Commands()),
      "usage: tqctl publish|manifest|update|repair|validate|probe|keygen|sign|inspect|verify|renew "
      "... (tqctl --help tells more)");
  // Measures the text line by line, without the newline itself. For "ab\nc\n" it finds end 2 and
  // start 0, length 2, then end 4 and start 3, length 1, and stops when no newline is left. No
  // line may be longer than 92.
  size_t start = 0;
  // `end` is declared in the loop's head but set in its condition, since both the check and the
  // step to the next line use it.
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 92u) << help.substr(start, end - start);
}

TEST(HelpText, ShowsOneCommandOnItsOwnAsTheWholeTextDoes) {
  const std::string whole = HelpText(Commands());
  for (const CommandSpec& command : Commands()) {
    SCOPED_TRACE(command.name);
    const std::string own = CommandHelp(command);
    // The blank after the name makes sure that the name is whole and that something follows it in
    // the usage.
    EXPECT_TRUE(own.starts_with("usage:\n  tqctl " + std::string(command.name) + " ")) << own;
    // The description after the usage is the command's part of the whole text.
    const size_t from = own.find("\n\n") + 2;
    // Takes the text from `from` through the first newline of the next blank line. In
    // "U\n\nD\n\nR" the first blank line is found at 1, so `from` is 3; the next is at 4, the
    // length is 4 + 1 - 3 = 2, and the part is "D\n". With no further blank line, npos + 1 wraps
    // to 0 and the length becomes huge, which substr cuts to the rest of the text.
    const std::string part = own.substr(from, own.find("\n\n", from) + 1 - from);
    EXPECT_TRUE(part.starts_with("  " + std::string(command.name) + " ")) << part;
    EXPECT_NE(whole.find(part), std::string::npos) << part;
    for (const CommandSpec& other : Commands()) {
      // Compares addresses, which works because both loops walk the same table.
      if (&other == &command) continue;
      // Looks for the start of another command's usage. This asks that no command's name begin
      // another's: with "key" next to "keygen", the help of keygen would contain "tqctl key" and
      // fail.
      EXPECT_EQ(own.find("tqctl " + std::string(other.name)), std::string::npos) << other.name;
    }
  }
  const std::string update = CommandHelp(CommandNamed("update"));
  // The blanks are part of the check: "--public-key KEY" has 16 characters and is filled up to a
  // column of 22.
  EXPECT_NE(update.find("--public-key KEY      a release key"), std::string::npos) << update;
  // --base-url belongs to manifest, so finding it here would mean that options of another command
  // had slipped in.
  EXPECT_EQ(update.find("--base-url"), std::string::npos) << update;
}

// Commands of other shapes are one entry too: two options that are needed together, a
// command without an operand, an option too long for its column.
TEST(CommandTable, ParsesAndDescribesAnyEntry) {
  // The table must outlive the parsed lines, whose `command` points into it. Only --serial names
  // its partner in `with`; --expires does not name it back, and the usage below still shows the
  // two side by side. `run` stays null, as entries are parsed and described here but not run.
  // status leaves out its operand, whose empty name means that it takes none.
  const std::vector<CommandSpec> table = {
      {.name = "renew",
       .operand = {.name = "MANIFEST", .noun = "file", .field = &Invocation::file},
       .help = "Gives MANIFEST a new life.",
       .options = {{.name = "--serial",
                    .value = "N",
                    .store = Number(&Invocation::serial, 1, 99),
                    .required = true,
                    .with = "--expires",
                    .help = "the new serial"},
                   {.name = "--expires",
                    .value = "TIME",
                    .store = Text(&Invocation::expires, CheckUtcTime),
                    .required = true,
                    .help = "the new end"}}},
      {.name = "status",
       .help = "Says how things are.",
       .options = {{.name = "--a-rather-long-option",
                    .value = "VALUE",
                    .store = Text(&Invocation::version),
                    .help = "the help goes below"}}},
  };
  // The list of arguments is a temporary that is gone after this statement; what is checked below
  // lives in the result's own strings and in `table`.
  auto parsed = ParseArgs(table, std::vector<std::string>{"renew", "--expires=2027-06-30T00:00:00Z",
                                                          "m", "--serial", "7"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->command, &table[0]);
  // Starts from the defaults, so the comparison also fails if the parser sets a field that the
  // line did not mention.
  Invocation renewed;
  renewed.file = "m";
  renewed.serial = 7;
  renewed.expires = "2027-06-30T00:00:00Z";
  EXPECT_EQ(parsed->inv, renewed);
  parsed = ParseArgs(table, std::vector<std::string>{"status", "--a-rather-long-option", "v"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->command, &table[1]);
  // The option is stored in `version` although its name is a different one: the entry's Store
  // decides on the field, not the option's name.
  EXPECT_EQ(parsed->inv.version, "v");

  // The second row lacks both its operand and --expires, and the operand is the one reported. The
  // first lacks --serial while its partner is given; as --serial is required, the message says so
  // instead of speaking of the pair. "manifest" is a command of the real table but unknown here,
  // since only the table passed in counts. 100 is one above this table's own limit of 99.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"renew", "m", "--expires", "2027-06-30T00:00:00Z"}, "renew needs --serial"},
      {{"renew", "--serial", "7"}, "renew needs a file"},
      {{"renew", "m", "--serial", "100"},
       "--serial needs a whole number from 1 to 99, not \"100\""},
      {{"status", "x"}, "unexpected argument \"x\""},
      {{"manifest"}, "unknown command \"manifest\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto wrong = ParseArgs(table, c.args);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), c.error);
  }

  // The layout is checked down to its blanks. "--serial N" has 10 characters and gets 12 blanks to
  // fill the column of 22, with its help on the same line. "--a-rather-long-option VALUE" has 28
  // and does not fit, so its help starts on the next line, in the same column as the other help
  // texts.
  const std::string help = HelpText(table);
  for (const char* text : {"\n  tqctl renew MANIFEST --serial N --expires TIME\n",
                           "\n  tqctl status [--a-rather-long-option VALUE]\n",
                           "\n  renew      Gives MANIFEST a new life.\n"
                           "               --serial N            the new serial\n",
                           "\n               --a-rather-long-option VALUE\n"
                           "                                     the help goes below\n"})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\nin:\n" << help;
  // Built from the table passed in, so the names of the real commands must not show up here.
  EXPECT_EQ(UsageLine(table), "usage: tqctl renew|status ... (tqctl --help tells more)");
}

}  // namespace
}  // namespace tq::cli
