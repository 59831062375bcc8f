// The two settings records that the crash helper saves in turn, for the helper and
// the test that reads its file back.
#pragma once

#include "launcher/config.h"

namespace tq {

inline Config CrashTestRecord(int which) {
  Config c = DefaultConfig();
  c.D2Dir = which == 0 ? "/games/first" : "/games/second one, longer than the first";
  c.Windowed = which == 1;
  c.NoSound = which == 0;
  if (which == 1) c.ManifestURL = "http://127.0.0.1:1/manifest.json";
  return c;
}

}  // namespace tq
