#include "tools/tqctl_args.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "base/utc_time.h"
#include "platform/signature.h"

namespace tq::cli {
namespace {

// How one option of a command stores its value.
using Setter = std::function<Status(Invocation&, const std::string&)>;

Setter Text(std::string Invocation::*field) {
  return [field](Invocation& inv, const std::string& value) -> Status {
    inv.*field = value;
    return {};
  };
}

Setter Number(int64_t Invocation::*field, const char* name, int64_t lo, int64_t hi) {
  return [=](Invocation& inv, const std::string& value) -> Status {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < lo || n > hi)
      return Fail(std::string(name) + " needs a whole number from " + std::to_string(lo) + " to " +
                  std::to_string(hi) + ", not \"" + value + "\"");
    inv.*field = n;
    return {};
  };
}

struct CommandShape {
  Command command;
  size_t minOperands;
  size_t maxOperands;
  std::map<std::string, Setter, std::less<>> options;
};

CommandShape ShapeOf(Command command) {
  switch (command) {
    case Command::Manifest:
      return {command,
              1,
              1,
              {{"--base-url", Text(&Invocation::baseURL)},
               {"--version", Text(&Invocation::version)},
               {"--published-at", Text(&Invocation::publishedAt)},
               {"--news", Text(&Invocation::newsFile)},
               {"--chunks", Text(&Invocation::chunksDir)},
               {"--chunks-base-url", Text(&Invocation::chunksBaseURL)},
               {"--serial",
                Number(&Invocation::serial, "--serial", 1, std::numeric_limits<int64_t>::max())},
               {"--expires", Text(&Invocation::expires)},
               {"--output", Text(&Invocation::outputFile)},
               {"--previous", Text(&Invocation::previousManifest)}}};
    case Command::Update:
      return {command,
              1,
              1,
              {{"--manifest-url",
                [](Invocation& inv, const std::string& value) -> Status {
                  inv.manifestURL = value;
                  return {};
                }},
               {"--public-key", [](Invocation& inv, const std::string& value) -> Status {
                  if (auto key = ParsePublicKey(value); !key)
                    return Wrap("--public-key", key.error());
                  inv.publicKeys.push_back(value);
                  return {};
                }}}};
    case Command::Keygen: return {command, 1, 1, {}};
    case Command::Sign: return {command, 1, 1, {{"--key", Text(&Invocation::keyFile)}}};
    case Command::Validate: return {command, 1, 1, {}};
    case Command::Probe:
      return {command,
              0,
              1,
              {{"--port", Number(&Invocation::port, "--port", 1, 65535)},
               {"--timeout-ms", Number(&Invocation::timeoutMs, "--timeout-ms", 1, 600000)}}};
    case Command::Help:
    case Command::Version: break;
  }
  return {command, 0, 0, {}};
}

const std::map<std::string_view, Command> kCommands = {
    {"manifest", Command::Manifest}, {"update", Command::Update}, {"validate", Command::Validate},
    {"probe", Command::Probe},       {"keygen", Command::Keygen}, {"sign", Command::Sign},
};

Invocation Of(Command command) {
  Invocation inv;
  inv.command = command;
  return inv;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Every file's address is the base address, "/" and its path: the base must be a
// whole http(s) address with a host, and nothing in it may end the path early. The
// chunk indexes' base (`option` names which) follows the same rules.
Status CheckBaseURL(std::string_view url, const std::string& option = "--base-url") {
  std::string_view rest;
  if (StartsWithNoCase(url, "http://"))
    rest = url.substr(7);
  else if (StartsWithNoCase(url, "https://"))
    rest = url.substr(8);
  else
    return Fail(option + " must be an http:// or https:// address");
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Fail(option + " must not hold blanks or control characters");
    if (c == '?' || c == '#') return Fail(option + " must not hold a query or a fragment");
  }
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.find('@') != std::string_view::npos)
    return Fail(option + " must not hold a user name or password");
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return Fail(option + " needs a host");
    host = host.substr(close + 1);
    if (!host.empty() && !host.starts_with(':')) return Fail(option + " needs a host");
  } else {
    const size_t colon = host.find(':');
    if (colon == 0 || host.empty()) return Fail(option + " needs a host");
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!host.empty()) {  // ":port"
    const std::string_view port = host.substr(1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return Fail(option + " has an invalid port");
  }
  return {};
}

Status CheckRequired(const Invocation& inv) {
  switch (inv.command) {
    case Command::Manifest:
      if (inv.baseURL.empty()) return Fail("manifest needs --base-url");
      if (auto base = CheckBaseURL(inv.baseURL); !base) return base;
      if (inv.version.empty()) return Fail("manifest needs --version");
      if (inv.chunksDir.empty() != inv.chunksBaseURL.empty())
        return Fail("--chunks and --chunks-base-url go together");
      if (!inv.chunksBaseURL.empty()) {
        if (auto base = CheckBaseURL(inv.chunksBaseURL, "--chunks-base-url"); !base) return base;
      }
      if (!inv.expires.empty() && !ParseUtcTime(inv.expires))
        return Fail("--expires needs a UTC time such as 2027-06-30T00:00:00Z, not \"" +
                    inv.expires + "\"");
      if ((inv.serial == 0) != inv.expires.empty())
        return Fail("--serial and --expires go together");
      break;
    case Command::Sign:
      if (inv.keyFile.empty()) return Fail("sign needs --key");
      break;
    case Command::Update:
      if (inv.manifestURL && inv.manifestURL->find_first_not_of(" \t\r\n") == std::string::npos)
        return Fail("--manifest-url needs an address");
      break;
    default: break;
  }
  const bool takesFile = inv.command == Command::Keygen || inv.command == Command::Sign;
  if (takesFile && inv.file.empty()) return Fail("the file must not be empty");
  if (!takesFile && inv.command != Command::Probe && inv.dir.empty())
    return Fail("the folder must not be empty");
  return {};
}

}  // namespace

Result<Invocation> ParseArgs(std::span<const std::string> args) {
  if (args.empty()) return Fail("no command given");
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    if (args.size() > 1) return Fail("--help takes nothing else");
    return Of(Command::Help);
  }
  if (first == "--version") {
    if (args.size() > 1) return Fail("--version takes nothing else");
    return Of(Command::Version);
  }
  const auto found = kCommands.find(first);
  if (found == kCommands.end()) return Fail("unknown command \"" + first + "\"");

  const CommandShape shape = ShapeOf(found->second);
  Invocation inv = Of(shape.command);
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return Of(Command::Help);
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const auto option = shape.options.find(name);
    if (option == shape.options.end()) return Fail("unknown option \"" + name + "\" for " + first);
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 == args.size()) return Fail(name + " needs a value");
      value = args[++i];
    }
    if (auto set = option->second(inv, value); !set) return Fail(set.error());
  }

  const bool takesFile = shape.command == Command::Keygen || shape.command == Command::Sign;
  if (operands.size() < shape.minOperands)
    return Fail(first + (takesFile ? " needs a file" : " needs a folder"));
  if (operands.size() > shape.maxOperands)
    return Fail("unexpected argument \"" + operands[shape.maxOperands] + "\"");
  if (!operands.empty()) {
    if (shape.command == Command::Probe) {
      if (operands[0].empty()) return Fail("the host must not be empty");
      inv.host = operands[0];
    } else if (takesFile) {
      inv.file = operands[0];
    } else {
      inv.dir = operands[0];
    }
  }
  if (auto ok = CheckRequired(inv); !ok) return Fail(ok.error());
  return inv;
}

std::string_view UsageLine() {
  return "usage: tqctl manifest|update|validate|probe|keygen|sign ... (tqctl --help tells more)";
}

std::string_view HelpText() {
  static const std::string text =
      std::string(R"(tqctl - the command-line companion of the Tarnquill launcher

usage:
  tqctl manifest RELEASE_DIR --base-url URL --version VERSION [--published-at TEXT] [--news FILE]
                 [--chunks DIR --chunks-base-url URL] [--serial N --expires TIME]
                 [--previous OLD_MANIFEST] [--output FILE]
  tqctl update GAME_DIR [--manifest-url URL] [--public-key KEY]...
  tqctl validate DIR
  tqctl probe [HOST] [--port N] [--timeout-ms N]
  tqctl keygen KEY_FILE
  tqctl sign FILE --key KEY_FILE
  tqctl --help | --version

commands:
  manifest   Prints the release manifest (JSON) for every regular file under RELEASE_DIR,
             sorted by path. Symbolic links and system clutter (.DS_Store, Thumbs.db,
             desktop.ini) are left out with a note, and so is the manifest itself when it
             is written into RELEASE_DIR. An empty RELEASE_DIR is an error. A summary line
             (files, total size, version) goes to standard error.
               --base-url URL        http(s) address the release's files are served
                                     under; each file's address is URL, "/" and its path
               --version VERSION     the release's version
               --published-at TEXT   free-form publication date of the release
               --news FILE           JSON file holding a list of news items, each an
                                     object of exactly "date", "title" and "summary" texts
               --previous FILE       the manifest of the release before: the files it
                                     had and this one has not are listed as "removed", so
                                     that players' unchanged copies are deleted
               --output FILE         writes the manifest to FILE (whole, or not at all)
                                     instead of standard output
               --chunks DIR          also write each file's chunk index to DIR/PATH.chunks
                                     (DIR outside RELEASE_DIR), so that launchers holding an
                                     older copy fetch only the changed parts
               --chunks-base-url URL address DIR is served under; each file's "chunks" is
                                     URL, "/", its path and ".chunks"
               --serial N            the release's serial, from 1; a launcher with release
                                     keys refuses one lower than it has accepted before
               --expires TIME        when the manifest stops being accepted, in UTC
                                     (2027-06-30T00:00:00Z); needed with --serial
  update     Brings the mod folder GAME_DIR/TarnquillD2 in line with the release manifest,
             as the launcher's "Check Updates" does. Progress goes to standard error, the
             result (JSON) to standard output. Ctrl-C stops the run cleanly.
               --manifest-url URL    the manifest to use; without it: $TQ_MANIFEST_URL, else
                                     the manifestUrl of GAME_DIR/TarnquillD2/launcher-config.json,
                                     else the built-in address
               --public-key KEY      a release key (as keygen prints it) to check the
                                     manifest's signature (URL.sig) with, in place of the
                                     built-in ones; may be given more than once
  validate   Checks that DIR holds the retail Diablo II: LoD archives and prints the result
             (JSON).
  probe      Opens one TCP connection to the realm and prints its status (JSON).
               HOST                  the host to probe (default: the built-in realm host)
               --port N              the port (default )") +
      std::to_string(kDefaultProbePort) + R"()
               --timeout-ms N        the time limit, name resolution included (default )" +
      std::to_string(kDefaultProbeTimeoutMs) + R"()
  keygen     Makes a new release signing key, writes it to KEY_FILE (readable by its owner
             only; an existing file is never overwritten) and prints its public key, the
             line that TQ_RELEASE_PUBLIC_KEYS and --public-key take.
  sign       Prints the signature of FILE's exact bytes (one line: upload it as the
             manifest's address followed by ".sig").
               --key KEY_FILE        the key file that keygen wrote

options:
  --help      shows this text (also after a command: tqctl manifest --help)
  --version   prints the launcher's version

Options take their value as the next argument or after "=" (--port=7000); "--" ends the
options. Exit status: 0 on success (a valid folder, an online realm), 1 on failure, 2 on a
usage error, 130 when Ctrl-C stopped an update.
)";
  return text;
}

}  // namespace tq::cli
