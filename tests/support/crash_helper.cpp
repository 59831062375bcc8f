// A stand-in launcher for the crash tests, killed by them at random moments:
//   crash_helper save <settings path>
//       saves two settings records in turn, forever;
//   crash_helper sync <mod folder> <manifest path> <url> <sha256>
//       runs one update of a single file.
#include <cstdio>
#include <string>

#include "launcher/config.h"
#include "tests/support/crash_records.h"
#include "update/sync.h"

namespace {

int SaveForever(const std::string& path) {
  for (int i = 0;; i ^= 1) {
    if (auto saved = tq::SaveConfig(path, tq::CrashTestRecord(i)); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      return 1;
    }
  }
}

int SyncOne(const std::string& modDir, const std::string& path, const std::string& url,
            const std::string& digest) {
  const tq::Manifest manifest{"2.0", "", {}, {{path, url, digest, std::nullopt}}};
  tq::CancelContext ctx;
  auto summary = tq::SyncFiles(ctx, nullptr, modDir, &manifest, nullptr);
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "save" && argc == 3) return SaveForever(argv[2]);
  if (mode == "sync" && argc == 6) return SyncOne(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: crash_helper save PATH | sync MODDIR PATH URL SHA256\n");
  return 2;
}
