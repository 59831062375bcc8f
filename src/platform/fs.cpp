// The file system operations that the platforms' own ones are enough for.
#include "platform/fs.h"

namespace tq::fs {
namespace {

Status WriteThrough(const std::string& tmp, std::string_view data, unsigned mode) {
  // Made anew, so that nothing planted at the name (a link) is written through; a
  // folder there is nobody's temporary file, and makes the write fail.
  if (auto kind = EntryKindAt(tmp); kind && *kind != EntryKind::Dir) (void)Remove(tmp);
  std::unique_ptr<File> file = TQ_TRY(CreateExclusive(tmp, mode));
  TQ_TRY(file->Write(data));
  TQ_TRY(file->Sync());
  return file->Close();
}

}  // namespace

Result<std::unique_ptr<WritableMapping>> File::MapForWrite(int64_t) {
  return Fail("map: this file cannot be mapped");
}

Result<std::string> ReadFile(const std::string& path, int64_t maxBytes) {
  std::unique_ptr<File> file = TQ_TRY(OpenForRead(path));
  std::string data;
  constexpr size_t kReadSize = 65536;
  for (;;) {
    const size_t at = data.size();
    data.resize(at + kReadSize);
    const size_t read = TQ_TRY(file->Read(std::span<char>(data.data() + at, kReadSize)));
    data.resize(at + read);
    if (read == 0) return data;

    if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(maxBytes))
      return Fail("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes",
                  ErrorKind::Refused);
  }
}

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
