// The command line of tqctl, read against a table of commands. Each entry names its
// command, its operand, its options (how each value is checked and stored), its help
// and the function that runs it; the parser, the usage line and the help text are all
// made from the table, so that a new command is one entry (tools/tqctl.cpp).
// Nothing here touches the file system or the network.
//
//   {.name = "sign",
//    .operand = {.name = "FILE", .noun = "file", .field = &Invocation::file},
//    .help = "Prints the signature of FILE's exact bytes ...",
//    .options = {{.name = "--key", .value = "KEY_FILE", .store = Text(&Invocation::keyFile),
//                 .required = true, .help = "the key file that keygen wrote"}},
//    .run = RunSign},
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/signature.h"
#include "realm/probe.h"
#include "release/compressed_forms.h"
#include "release/site_publish.h"
#include "release/manifest.h"

namespace tq::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // What shells report for a program ended by Ctrl-C.

inline constexpr int64_t kDefaultProbePort = kRealmPort;
inline constexpr int64_t kDefaultProbeTimeoutMs = kDefaultProbeLimit.count();

/// What the operands and options of every command leave behind; a command reads its own.
struct Invocation {
  /// RELEASE_DIR of `manifest`, GAME_DIR of `update`, DIR of `validate`.
  std::string dir;
  /// The release channel of `manifest`, `update` and `verify`; empty: their default.
  std::string channel;
  // manifest
  std::string baseURL;
  std::string version;
  std::string publishedAt;
  std::string newsFile;
  std::string chunksDir;                   // Empty: no chunk indexes.
  std::string chunksBaseURL;               // Set exactly when chunksDir is.
  std::vector<std::string> mirrors;        // Addresses standing in for baseURL, in order.
  std::vector<std::string> channelOffers;  // "NAME URL TITLE" each (ParseChannelOffer).
  std::string outputFile;                  // empty: standard output
  std::string previousManifest;            // the last release's manifest, for its retired files
  int64_t serial = 0;                      // 0: none (also renew's)
  std::string expires;                     // RFC 3339 UTC; empty: none (also renew's)
  std::vector<std::string> patchFrom;      // earlier release folders to make patches from
  int64_t compressionLevel = kDefaultCompressionLevel;
  std::string launcherDir;      // Empty: no "launcher" entry.
  std::string launcherVersion;  // Set exactly when launcherDir is, as is the next.
  std::string launcherBaseURL;
  bool allowMissingPlatform = false;  // A launcher entry may leave a platform out.
  // update
  std::string manifestURL;  // empty: the launcher's own choice
  /// Replace the built-in release keys for this run when not empty.
  std::vector<PublicKey> releaseKeys;
  int64_t parallel = 0;    // 0: the settings' choice
  int64_t limitRate = -1;  // kB/s; 0: none; -1: the settings' choice
  // publish (SITE_DIR is `dir`; also baseURL, version, news, mirrors, channel, keys and
  // the launcher's options)
  std::string releaseDir;  // Empty: a rollback, or an upload of the site as it is.
  std::string expiresIn;   // A duration (CheckDuration); empty: the default.
  int64_t patchReleases = kDefaultPatchReleases;
  bool rollback = false;
  bool noMirrors = false;
  std::vector<std::string> uploads;  // rclone's REMOTE:PATH, one per host.
  // keygen (the key file to make), sign (the file to sign), renew (the manifest)
  std::string file;
  // sign (and publish): the key files, one signature each
  std::vector<std::string> keyFiles;
  bool allowNoSerial = false;  // sign: a manifest without a serial too
  // inspect: an address or a file
  std::string source;
  // verify: the manifest's addresses, the first one first
  std::vector<std::string> addresses;
  bool deep = false;  // verify: download, decode and hash every file and form
  bool json = false;  // inspect: the report as JSON
  // probe; an empty host means the built-in realm host
  std::string host;
  int64_t port = kDefaultProbePort;
  int64_t timeoutMs = kDefaultProbeTimeoutMs;

  bool operator==(const Invocation&) const = default;
};

/// How an option keeps its value: checks it (an error names the option) and stores it.
struct Store {
  std::function<Status(Invocation&, std::string_view option, std::string_view value)> set{};
  /// Each value is kept, in order ("[--public-key KEY]..."); otherwise the last one wins.
  bool repeatable = false;
  /// The option takes no value ("--deep"); giving it calls `set`.
  bool flag = false;
};

/// A check of one value before it is stored; its error is the whole message.
using Check = Status (*)(std::string_view option, std::string_view value);

Store Text(std::string Invocation::*field, Check check = nullptr);
/// A whole number from `lo` to `hi`.
Store Number(int64_t Invocation::*field, int64_t lo, int64_t hi);
/// A release key as keygen prints it; repeatable.
Store ReleaseKeys(std::vector<PublicKey> Invocation::*field);
/// Texts kept in the order given, each checked by `check`; repeatable.
Store Texts(std::vector<std::string> Invocation::*field, Check check = nullptr);
/// An option without a value that sets `field`.
Store Flag(bool Invocation::*field);

/// Every file's address is the base address, "/" and its path: the base must be a
/// whole http(s) address with a host, and nothing in it may end the path early.
Status CheckBaseURL(std::string_view option, std::string_view url);
/// An RFC 3339 time in UTC (2027-06-30T00:00:00Z).
Status CheckUtcTime(std::string_view option, std::string_view value);
/// Something other than blanks.
Status CheckAddress(std::string_view option, std::string_view value);
/// A channel's name (release/channel.h).
Status CheckChannel(std::string_view option, std::string_view value);
/// A launcher version: dotted whole numbers (release/launcher_release.h).
Status CheckVersion(std::string_view option, std::string_view value);
/// A duration: a whole number and its unit, h (hours), d (days) or w (weeks): "90d".
Status CheckDuration(std::string_view option, std::string_view value);
/// The length of a duration that CheckDuration accepts; nothing for any other text.
std::optional<std::chrono::seconds> ParseDuration(std::string_view value);
/// A channel a release offers, written "NAME URL TITLE": its name, the address of its
/// manifest, and after them the title (which may hold blanks), each apart by blanks.
[[nodiscard]] Result<OfferedChannel> ParseChannelOffer(std::string_view value);
Status CheckChannelOffer(std::string_view option, std::string_view value);

struct Option {
  std::string_view name{};   // "--base-url"
  std::string_view value{};  // what the help calls its value: "URL"
  Store store{};
  bool required = false;
  /// The option that must be given exactly when this one is; the usage shows the two
  /// together ("[--serial N --expires TIME]"), and a partner's own partner with them.
  std::string_view with{};
  /// An option that must be given too whenever this one is.
  std::string_view needs{};
  std::string help{};  // one paragraph, wrapped by the help text
};

struct Operand {
  std::string_view name{};  // "RELEASE_DIR"; empty: the command takes none
  std::string_view noun{};  // what errors call it: "validate needs a folder"
  std::string Invocation::*field = nullptr;
  bool required = true;
  std::string help{};  // shown among the options when not empty
  /// Where a command that takes one or more of it keeps them all, in order ("URL..."),
  /// in place of `field`.
  std::vector<std::string> Invocation::*fields = nullptr;
};

/// Runs a command with its arguments; returns the exit status.
using RunFunction = int (*)(const Invocation&);

struct CommandSpec {
  std::string_view name{};
  Operand operand{};
  std::string help{};  // one paragraph, after the name in the help text
  std::vector<Option> options{};
  RunFunction run = nullptr;
};

/// What a command line asks for.
struct CommandLine {
  enum class Ask { Run, Help, Version };
  Ask ask = Ask::Help;
  /// The command to run, or whose help to show; none: the whole help.
  const CommandSpec* command = nullptr;
  Invocation inv{};

  bool operator==(const CommandLine&) const = default;
};

/// Reads the arguments that follow the program name. Options take their value as the
/// next argument or after "=" ("--port 7000", "--port=7000"), flags none ("--deep");
/// "--" ends the options.
/// "--help" (or "-h") anywhere before "--" asks for the help text of the command. An
/// empty value counts as not given. A usage error says what is wrong in a few words.
Result<CommandLine> ParseArgs(std::span<const CommandSpec> commands,
                              std::span<const std::string> args);

/// The one-line reminder shown with a usage error.
std::string UsageLine(std::span<const CommandSpec> commands);
/// The description of every command and option, for --help.
std::string HelpText(std::span<const CommandSpec> commands);
/// One command's usage and description, for `tqctl COMMAND --help`.
std::string CommandHelp(const CommandSpec& command);

}  // namespace tq::cli
