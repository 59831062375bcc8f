#include "tools/tqctl_args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/strings.h"
#include "base/utc_time.h"
#include "release/channel.h"
#include "release/launcher_release.h"

namespace tq::cli {

// The lambda copies the member pointer and the check, so the Store can outlive this call. The
// check runs first, so a refused value leaves the field as it was; an empty check accepts
// everything. When the option is repeated, the later value replaces the earlier.
Store Text(std::string Invocation::*field, Check check) {
  return {[=](Invocation& inv, std::string_view option, std::string_view value) -> Status {
    if (check) TQ_TRY(check(option, value));
    inv.*field = value;
    return {};
  }};
}

// Both bounds are inclusive.
Store Number(int64_t Invocation::*field, int64_t lo, int64_t hi) {
  return {[=](Invocation& inv, std::string_view option, std::string_view value) -> Status {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The end test makes the whole text count: "12x" parses as 12 but stops at the x and is
    // refused. An empty value, a leading blank or plus sign, and a number too large for int64_t
    // are refused too.
    if (ec != std::errc() || end != value.data() + value.size() || n < lo || n > hi)
      return Fail(std::string(option) + " needs a whole number from " + std::to_string(lo) +
                  " to " + std::to_string(hi) + ", not \"" + std::string(value) + "\"");
    inv.*field = n;
    return {};
  }};
}

Store ReleaseKeys(std::vector<PublicKey> Invocation::*field) {
  return {.set = [=](Invocation& inv, std::string_view option, std::string_view value) -> Status {
            (inv.*field).push_back(TQ_TRY_WRAP(std::string(option), ParsePublicKey(value)));
            return {};
          },
          .repeatable = true};
}

Store Texts(std::vector<std::string> Invocation::*field, Check check) {
  return {.set = [=](Invocation& inv, std::string_view option, std::string_view value) -> Status {
            if (check) {
              if (auto ok = check(option, value); !ok) return ok;
            }
            (inv.*field).emplace_back(value);
            return {};
          },
          .repeatable = true};
}

// The value is ignored because ParseArgs passes a fixed non-empty word, which also makes the flag
// count as given.
Store Flag(bool Invocation::*field) {
  return {.set = [=](Invocation& inv, std::string_view, std::string_view) -> Status {
            inv.*field = true;
            return {};
          },
          .flag = true};
}

namespace {

// Only the text is lowered, so the prefix must be written in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

Status CheckBaseURL(std::string_view option, std::string_view url) {
  const std::string name(option);
  std::string_view rest;
  if (StartsWithNoCase(url, "http://"))
    rest = url.substr(7);
  else if (StartsWithNoCase(url, "https://"))
    rest = url.substr(8);
  else
    return Fail(name + " must be an http:// or https:// address");
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Fail(name + " must not hold blanks or control characters");
    if (c == '?' || c == '#') return Fail(name + " must not hold a query or a fragment");
  }
  // With "?" and "#" ruled out above, the first slash ends the host part; without one, find gives
  // npos and substr takes everything.
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.find('@') != std::string_view::npos)
    return Fail(name + " must not hold a user name or password");
  // A bracketed IPv6 address holds colons of its own, so the port is looked for only after the
  // closing bracket. A close of 1 means "[]", an empty address.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return Fail(name + " needs a host");
    host = host.substr(close + 1);
    if (!host.empty() && !host.starts_with(':')) return Fail(name + " needs a host");
  } else {
    const size_t colon = host.find(':');
    if (colon == 0 || host.empty()) return Fail(name + " needs a host");
    // From here host no longer holds the host, only ":port" or nothing.
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!host.empty()) {  // ":port"
    const std::string_view port = host.substr(1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return Fail(name + " has an invalid port");
  }
  return {};
}

Status CheckUtcTime(std::string_view option, std::string_view value) {
  if (ParseUtcTime(value)) return {};
  return Fail(std::string(option) + " needs a UTC time such as 2027-06-30T00:00:00Z, not \"" +
              std::string(value) + "\"");
}

std::optional<std::chrono::seconds> ParseDuration(std::string_view value) {
  if (value.size() < 2) return std::nullopt;
  int64_t n = 0;
  const std::string_view digits = value.substr(0, value.size() - 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A hundred years at most: far beyond any sensible expiry, far below any overflow.
  constexpr int64_t kMostHours = int64_t{100} * 366 * 24;
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return std::nullopt;
  int64_t hours = 0;
  switch (value.back()) {
    case 'h': hours = n; break;
    case 'd': hours = n * 24; break;
    case 'w': hours = n * 24 * 7; break;
    default: return std::nullopt;
  }
  if (n > kMostHours || hours > kMostHours) return std::nullopt;
  return std::chrono::hours(hours);
}

Status CheckDuration(std::string_view option, std::string_view value) {
  if (ParseDuration(value)) return {};
  return Fail(std::string(option) +
              " needs a duration: a whole number and h (hours), d (days) or w (weeks), such "
              "as 90d, not \"" +
              std::string(value) + "\"");
}

// One character that isn't blank is enough; the form of the address is not checked. An empty value
// fails here, unlike in CheckChannel and CheckVersion.
Status CheckAddress(std::string_view option, std::string_view value) {
  if (value.find_first_not_of(" \t\r\n") != std::string_view::npos) return {};
  return Fail(std::string(option) + " needs an address");
}

// An empty value passes, and ParseArgs then treats the option as not given, so a script can hand
// over an empty variable.
Status CheckChannel(std::string_view option, std::string_view value) {
  if (value.empty()) return {};  // Not given.
  TQ_TRY_WRAP(std::string(option), CheckChannelName(value));
  return {};
}

Result<OfferedChannel> ParseChannelOffer(std::string_view value) {
  const std::vector<std::string_view> words = SplitAtBlanks(value);
  if (words.size() < 3) return Fail("needs NAME URL TITLE, not " + Quote(value));
  // The title is the rest of the text from its first word on, blanks within kept.
  const auto title = static_cast<size_t>(words[2].data() - value.data());
  OfferedChannel offer{.Name = std::string(words[0]),
                       .Title = std::string(TrimBlanks(value.substr(title))),
                       .ManifestURL = std::string(words[1])};
  TQ_TRY(CheckOfferedChannel(offer));
  return offer;
}

Status CheckChannelOffer(std::string_view option, std::string_view value) {
  TQ_TRY_WRAP(std::string(option), ParseChannelOffer(value));
  return {};
}

Status CheckVersion(std::string_view option, std::string_view value) {
  if (value.empty()) return {};  // Not given.
  TQ_TRY_WRAP(std::string(option), CheckLauncherVersion(value));
  return {};
}

namespace {

// Names must match in full, with no abbreviations. The result points into the command's own
// options, and null means no match, which AppendUsage uses to end its chain.
const Option* FindOption(const CommandSpec& command, std::string_view name) {
  for (const Option& option : command.options)
    if (option.name == name) return &option;
  return nullptr;
}

// Goes by the first letter alone, in lower case: "address" gets "an", "folder" gets "a".
std::string WithArticle(std::string_view noun) {
  const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + std::string(noun);
}

// The operand and what the options have left, checked as a whole once all are read.
Status CheckComplete(const CommandSpec& command, const std::vector<std::string>& operands,
                     const std::set<std::string_view>& given, Invocation& inv) {
  const Operand& operand = command.operand;
  if (!operand.name.empty() && operand.required && operands.empty())
    return Fail(std::string(command.name) + " needs " + WithArticle(operand.noun));
  const size_t most = operand.name.empty() ? 0 : operand.fields ? operands.size() : 1;
  if (operands.size() > most) return Fail("unexpected argument \"" + operands[most] + "\"");
  for (const std::string& text : operands)
    if (text.empty()) return Fail("the " + std::string(operand.noun) + " must not be empty");
  if (operand.fields)
    inv.*operand.fields = operands;
  else if (!operands.empty())
    inv.*operand.field = operands[0];
  for (const Option& option : command.options)
    if (option.required && !given.contains(option.name))
      return Fail(std::string(command.name) + " needs " + std::string(option.name));
  for (const Option& option : command.options)
    if (!option.with.empty() && given.contains(option.name) != given.contains(option.with))
      return Fail(std::string(option.name) + " and " + std::string(option.with) + " go together");
  for (const Option& option : command.options)
    if (!option.needs.empty() && given.contains(option.name) && !given.contains(option.needs))
      return Fail(std::string(option.name) + " needs " + std::string(option.needs));
  return {};
}

}  // namespace

// Options and the operand may come in any order. Values are gathered in a local CommandLine, so a
// failure hands back an error and never a half-filled Invocation.
Result<CommandLine> ParseArgs(std::span<const CommandSpec> commands,
                              std::span<const std::string> args) {
  if (args.empty()) return Fail("no command given");
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    if (args.size() > 1) return Fail("--help takes nothing else");
    return CommandLine{.ask = CommandLine::Ask::Help};
  }
  if (first == "--version") {
    if (args.size() > 1) return Fail("--version takes nothing else");
    return CommandLine{.ask = CommandLine::Ask::Version};
  }
  const CommandSpec* command = nullptr;
  for (const CommandSpec& candidate : commands)
    if (candidate.name == first) command = &candidate;
  if (!command) return Fail("unknown command \"" + first + "\"");

  CommandLine line{.ask = CommandLine::Ask::Run, .command = command};
  std::vector<std::string> operands;
  // The views must refer to names in the command table, not to the loop's local name, which is
  // gone after each round.
  std::set<std::string_view> given;  // The options that hold a value.
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as operands, as does everything after "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Help wins over whatever follows it and over missing required options, but an error in an
    // earlier argument is reported first.
    if (arg == "--help" || arg == "-h")
      return CommandLine{.ask = CommandLine::Ask::Help, .command = command};
    // The first "=" splits, so a value may hold more of them: "--name=a=b" gives "a=b". Without
    // one, substr takes the whole argument.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const Option* option = FindOption(*command, name);
    if (!option) return Fail("unknown option \"" + name + "\" for " + first);
    std::string value;
    if (option->store.flag) {
      if (eq != std::string::npos) return Fail(name + " takes no value");
      value = "yes";  // Given.
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 == args.size()) return Fail(name + " needs a value");
      // The next argument is taken as it is, even when it starts with a dash, so "--help" or "--"
      // in this place is a value.
      value = args[++i];
    }
    TQ_TRY(option->store.set(line.inv, option->name, value));
    // The last use decides: a text option given as "a" and later as empty ends up not given, and a
    // required one is then reported as missing.
    if (value.empty())
      given.erase(option->name);
    else
      given.insert(option->name);
  }
  TQ_TRY(CheckComplete(*command, operands, given, line.inv));
  return line;
}

namespace {

constexpr size_t kWidth = 92;          // The longest line of the help text.
constexpr size_t kCommandColumn = 13;  // Where a command's description starts.
constexpr size_t kTopColumn = 14;      // Where --help's and --version's start.
// Two past kCommandColumn, so option lines sit slightly inside the command's description.
constexpr size_t kOptionIndent = 15;
constexpr size_t kOptionColumn = 37;  // Where an option's description starts.

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    // At the last word find gives npos, which min turns into the text's size. A run of blanks
    // yields no empty words.
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Appends `items` to `out`, whose last line has reached `column`, a blank between two,
// going on at `indent` on a new line where the next item would pass kWidth; then ends
// the line.
void AppendWrapped(std::string& out, size_t column, size_t indent,
                   const std::vector<std::string>& items) {
  bool lineHasItem = false;
  for (const std::string& item : items) {
    // An item may end exactly at kWidth: from column 80, one of 11 characters fits (80 + 1 + 11 =
    // 92) and one of 12 wraps. The first item on a line never wraps, so an overlong one runs past
    // the width instead of leaving an empty line.
    if (lineHasItem && column + 1 + item.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineHasItem = false;
    }
    if (lineHasItem) {
      out += ' ';
      ++column;
    }
    out += item;
    column += item.size();
    lineHasItem = true;
  }
  out += '\n';
}

// "  label     text ...": the text starts at `column`, below the label when it is too long.
void AppendEntry(std::string& out, size_t indent, const std::string& label, size_t column,
                 std::string_view text) {
  const size_t used = indent + label.size();
  out += std::string(indent, ' ') + label;
  // Equality counts as too long, since the text would touch the label. With indent 15 and column
  // 37, a label of 21 characters leaves one blank and one of 22 sends the text to the next line.
  if (used >= column)
    out += "\n" + std::string(column, ' ');
  else
    out += std::string(column - used, ' ');
  AppendWrapped(out, column, column, Words(text));
}

std::string Label(const Option& option) {
  if (option.value.empty()) return std::string(option.name);
  return std::string(option.name) + " " + std::string(option.value);
}

// "  tqctl manifest RELEASE_DIR --base-url URL ... [--serial N --expires TIME]"
void AppendUsage(std::string& out, const CommandSpec& command) {
  std::vector<std::string> items = {"tqctl " + std::string(command.name)};
  const Operand& operand = command.operand;
  if (!operand.name.empty()) {
    std::string item = std::string(operand.name) + (operand.fields ? "..." : "");
    items.push_back(operand.required ? item : "[" + item + "]");
  }
  for (const Option& option : command.options) {
    const auto pairs = [&](const Option& other) { return other.with == option.name; };
    if (std::ranges::any_of(command.options, pairs)) continue;  // Shown with its partner.
    std::string item = Label(option);
    for (const Option* with = FindOption(command, option.with); with;
         with = FindOption(command, with->with))
      item += " " + Label(*with);
    if (!option.required) item = "[" + item + "]";
    if (option.store.repeatable) item += "...";
    items.push_back(std::move(item));
  }
  out += "  ";
  AppendWrapped(out, 2, 2 + items[0].size() + 1, items);
}

// The command's name and description, then a line for the operand and each option.
void AppendDescription(std::string& out, const CommandSpec& command) {
  AppendEntry(out, 2, std::string(command.name), kCommandColumn, command.help);
  const Operand& operand = command.operand;
  if (!operand.help.empty())
    AppendEntry(out, kOptionIndent, std::string(operand.name), kOptionColumn, operand.help);
  for (const Option& option : command.options)
    AppendEntry(out, kOptionIndent, Label(option), kOptionColumn, option.help);
}

void AppendClosing(std::string& out) {
  out += "\n";
  // The text is rewrapped, so the breaks between its literals don't matter, but the blank ending
  // each literal does: without it two words would merge.
  AppendWrapped(
      out, 0, 0,
      Words("Options take their value as the next argument or after \"=\" (--port=7000); \"--\" "
            "ends the options. Exit status: 0 on success (a valid folder, an online realm), 1 "
            "on failure, 2 on a usage error, 130 when Ctrl-C stopped an update."));
}

}  // namespace

// One line without a newline at its end, unlike the two help texts below.
std::string UsageLine(std::span<const CommandSpec> commands) {
  std::string names;
  for (const CommandSpec& command : commands)
    names += (names.empty() ? "" : "|") + std::string(command.name);
  return "usage: tqctl " + names + " ... (tqctl --help tells more)";
}

// Goes through the commands twice, so all usage lines stand together before the descriptions.
std::string HelpText(std::span<const CommandSpec> commands) {
  std::string out = "tqctl - the command-line companion of the Tarnquill launcher\n\nusage:\n";
  for (const CommandSpec& command : commands) AppendUsage(out, command);
  out += "  tqctl --help | --version\n\ncommands:\n";
  for (const CommandSpec& command : commands) AppendDescription(out, command);
  out += "\noptions:\n";
  AppendEntry(out, 2, "--help", kTopColumn,
              "shows this text, or after a command (tqctl probe --help) that command's part");
  AppendEntry(out, 2, "--version", kTopColumn, "prints the launcher's version");
  AppendClosing(out);
  return out;
}

std::string CommandHelp(const CommandSpec& command) {
  std::string out = "usage:\n";
  AppendUsage(out, command);
  out += "\n";
  AppendDescription(out, command);
  AppendClosing(out);
  return out;
}

}  // namespace tq::cli
