// SafeTargetPath under both path rules. The first byte picks the rules (odd, as "W",
// Windows; even, as "P", POSIX); the rest is
// the manifest's path. Whatever is accepted lies strictly inside the mod folder and
// is already clean; the case-folded key of any path folds to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/paths.h"
#include "fuzz_check.h"
#include "release/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tq::PathStyle style = (data[0] & 1) ? tq::PathStyle::Windows : tq::PathStyle::Posix;
  const std::string root = style == tq::PathStyle::Windows ? "C:\\Games\\Diablo II\\TarnquillD2"
                                                           : "/games/d2/TarnquillD2";
  const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Folding is stable: a folded key folds to itself, so two names that fold alike keep
  // doing so.
  const std::string key = tq::FoldedPathKey(path);
  TQ_FUZZ_CHECK(tq::FoldedPathKey(key) == key);

  auto target = tq::SafeTargetPath(root, path, style);
  if (!target) return 0;

  TQ_FUZZ_CHECK(tq::CleanPath(*target, style) == *target);
  TQ_FUZZ_CHECK(target->starts_with(root + tq::PathSeparator(style)));
  TQ_FUZZ_CHECK(target->size() > root.size() + 1);
  auto relative = tq::RelativePath(root, *target, style);
  TQ_FUZZ_CHECK(relative.has_value());
  TQ_FUZZ_CHECK(*relative != ".");
  TQ_FUZZ_CHECK(*relative != ".." &&
                !relative->starts_with(std::string("..") + tq::PathSeparator(style)));
  TQ_FUZZ_CHECK(!tq::IsAbsolutePath(*relative, style));
  TQ_FUZZ_CHECK(tq::JoinPath({root, *relative}, style) == *target);
  return 0;
}
