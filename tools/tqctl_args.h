// The command line of tqctl: what each command takes, turned into one record.
// Nothing here touches the file system or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "realm/probe.h"

namespace tq::cli {

enum class Command { Help, Version, Manifest, Update, Validate, Probe, Keygen, Sign };

inline constexpr int64_t kDefaultProbePort = kRealmPort;
inline constexpr int64_t kDefaultProbeTimeoutMs = kDefaultProbeLimit.count();

struct Invocation {
  Command command = Command::Help;
  /// RELEASE_DIR of `manifest`, GAME_DIR of `update`, DIR of `validate`.
  std::string dir;
  // manifest
  std::string baseURL;
  std::string version;
  std::string publishedAt;
  std::string newsFile;
  std::string chunksDir;         // Empty: no chunk indexes.
  std::string chunksBaseURL;     // Set exactly when chunksDir is.
  std::string outputFile;        // empty: standard output
  std::string previousManifest;  // the last release's manifest, for its retired files
  int64_t serial = 0;            // 0: none
  std::string expires;           // RFC 3339 UTC; empty: none
  // update
  std::optional<std::string> manifestURL;
  /// Replace the built-in release keys for this run when not empty.
  std::vector<std::string> publicKeys;
  // keygen (the key file to make) and sign (the file to sign)
  std::string file;
  // sign
  std::string keyFile;
  // probe; an empty host means the built-in realm host
  std::string host;
  int64_t port = kDefaultProbePort;
  int64_t timeoutMs = kDefaultProbeTimeoutMs;

  bool operator==(const Invocation&) const = default;
};

/// Reads the arguments that follow the program name. Options take their value as the
/// next argument or after "=" ("--port 7000", "--port=7000"); "--" ends the options.
/// "--help" (or "-h") anywhere before "--" asks for the help text. A usage error says
/// what is wrong in a few words.
Result<Invocation> ParseArgs(std::span<const std::string> args);

/// The one-line reminder shown with a usage error.
std::string_view UsageLine();
/// The description of every command and option, for --help.
std::string_view HelpText();

}  // namespace tq::cli
