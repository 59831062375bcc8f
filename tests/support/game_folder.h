// Builders for game folders on disk: the retail archives as empty files, a stand-in
// client, files with given contents.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "launcher/config.h"
#include "platform/fs.h"

namespace tq {

inline void WriteTestFile(const std::string& path, std::string_view contents = "") {
  if (!fs::MkdirAll(ParentPath(path), 0755)) throw std::runtime_error("mkdir for " + path);
  auto file = fs::CreateTruncate(path, 0644);
  if (!file || !(*file)->Write(contents) || !(*file)->Close())
    throw std::runtime_error("cannot write " + path);
}

/// Makes `dir` a valid game folder: the three retail archives as empty files.
inline void MakeGameFolder(const std::string& dir) {
  for (std::string_view name : requiredRetailFiles)
    WriteTestFile(JoinPath({dir, std::string(name)}));
}

}  // namespace tq
