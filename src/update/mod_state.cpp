#include "update/mod_state.h"

#include "base/json.h"
#include "base/paths.h"
#include "platform/fs.h"

namespace tq {
namespace {

std::string StatePath(const std::string& modDir) {
  return JoinPath({modDir, std::string(kModStateFileName)});
}

}  // namespace

Result<ModState> DecodeModState(std::string_view text) {
  ModState state;
  TQ_TRY(DecodeJson(text, &state));
  if (state.Serial < 0) return Fail("serial " + std::to_string(state.Serial) + " is below 0");
  return state;
}

Result<ModState> LoadModState(const std::string& modDir) {
  const std::string path = StatePath(modDir);
  auto text = fs::ReadFile(path, kModStateLimit);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return ModState{};
    return Fail(text.error());
  }
  return TQ_TRY_WRAP("mod folder state " + path +
                         " is unreadable (remove it to forget which releases were accepted)",
                     DecodeModState(*text));
}

Status SaveModState(const std::string& modDir, const ModState& state) {
  TQ_TRY(fs::MkdirAll(modDir, 0755));

  return fs::WriteFileAtomically(StatePath(modDir), ToJson(state, JsonStyle::Indented) + "\n",
                                 0644);
}

}  // namespace tq
