// The file system operations that the platforms' own ones are enough for.
#include "platform/fs.h"

namespace tq::fs {
namespace {

Status WriteThrough(const std::string& tmp, std::string_view data, unsigned mode) {
  // Made anew, so that nothing planted at the name (a link) is written through; a
  // folder there is nobody's temporary file, and makes the write fail.
  if (auto kind = EntryKindAt(tmp); kind && *kind != EntryKind::Dir) (void)Remove(tmp);
  auto file = CreateExclusive(tmp, mode);
  if (!file) return Fail(file.error());
  if (auto written = (*file)->Write(data); !written) return written;
  if (auto synced = (*file)->Sync(); !synced) return synced;
  return (*file)->Close();
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                           FailedWrite onFailure) {
  const std::string tmp = path + ".tmp";
  Status written = WriteThrough(tmp, data, mode);
  if (written) written = Rename(tmp, path);
  // The error that matters is the one returned; a temporary file that stays is harmless.
  if (!written && onFailure == FailedWrite::RemoveTemporary) (void)Remove(tmp);
  return written;
}

}  // namespace tq::fs
