// A throwaway home for a test: HOME, the XDG folders, %APPDATA% and the Wine prefix
// all point into one temporary folder, so that nothing of the real user's is read or
// written.
#pragma once

#include <string>
#include <string_view>

#include "base/paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tq {

class ScopedUserHome {
 public:
  const std::string& path() const { return home_.path(); }
  std::string In(std::string_view rel) const { return JoinPath({home_.path(), rel}); }
  /// The launcher's own settings file in this home's configuration folder.
  std::string UserSettingsFile() const {
    return JoinPath({configHome_, "tarnquill-launcher", "launcher-config.json"});
  }

 private:
  TempDir home_;
  std::string configHome_ = In(".config");
  ScopedEnv homeVar_{"HOME", home_.path()};
  ScopedEnv configVar_{"XDG_CONFIG_HOME", configHome_};
  ScopedEnv dataVar_{"XDG_DATA_HOME", In(".local/share")};
  ScopedEnv appDataVar_{"APPDATA", configHome_};
  ScopedEnv wineVar_{"WINEPREFIX", In(".wine")};
};

}  // namespace tq
