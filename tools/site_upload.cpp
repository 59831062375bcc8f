#include "tools/site_upload.h"

#include <filesystem>
#include <map>
#include <random>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tq::cli {
namespace {

// Beside the file it replaces, under a name no release file can have.
constexpr std::string_view kUploadSuffix = ".tq-upload";

Status RunRclone(const std::string& rclone, const std::vector<std::string>& args,
                 const std::string& step) {
  const int status = TQ_TRY_WRAP(step, RunProgram(rclone, args));
  if (status != 0)
    return Fail(
        step + ": rclone ended with status " + std::to_string(status) + " (what it said is above)",
        ErrorKind::Other);
  return {};
}

// A list of files for rclone's --files-from-raw, in the system's folder for temporary
// files; removed when it goes.
class FileList {
 public:
  static Result<FileList> Write(const std::vector<std::string>& files) {
    std::error_code ec;
    const std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) return Fail("finding the folder for temporary files: " + ec.message());
    std::random_device random;
    const std::string path = JoinPath(
        {dir, "tqctl-upload-" + std::to_string(random()) + "-" + std::to_string(random())});
    auto file = TQ_TRY(fs::CreateExclusive(path, 0600));
    std::string text;
    for (const std::string& f : files) text += f + "\n";
    FileList list(path);
    TQ_TRY(file->Write(text));
    TQ_TRY(file->Close());
    return list;
  }
  FileList(FileList&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FileList(const FileList&) = delete;
  ~FileList() {
    // Best effort: a list of file names left in the temporary folder harms nothing.
    if (!path_.empty()) (void)fs::Remove(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit FileList(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Uploads the site's `name` under a temporary name, then moves it over `name`: rclone
// writes many hosts' files as it receives them, a move only ever whole. Both steps
// compare nothing, since a new manifest or signature file may have the old one's size.
Status Replace(const std::string& rclone, const SiteUpload& upload, const std::string& remote,
               const std::string& name) {
  const std::string upcoming = RemotePath(remote, name + std::string(kUploadSuffix));
  TQ_TRY(RunRclone(rclone, {"copyto", "--ignore-times", JoinPath({upload.siteDir, name}), upcoming},
                   "uploading " + name + " to " + remote));
  return RunRclone(rclone, {"moveto", "--ignore-times", upcoming, RemotePath(remote, name)},
                   "putting " + name + " in place on " + remote);
}

}  // namespace

std::string RemotePath(std::string_view remote, std::string_view name) {
  std::string path(remote);
  if (!path.empty() && path.back() != ':' && path.back() != '/') path += '/';
  return path + std::string(name);
}

Status UploadNewFiles(const std::string& rclone, const SiteUpload& upload,
                      const std::string& remote) {
  const std::string step = "uploading the new files to " + remote;
  if (!upload.newFiles) {
    // Whatever the host lacks; the manifests of every channel only by their switch.
    return RunRclone(rclone,
                     {"copy", upload.siteDir, remote, "--exclude", "/manifest*.json", "--exclude",
                      "/manifest*.json.sig", "--exclude", "*" + std::string(kUploadSuffix)},
                     step);
  }
  if (upload.newFiles->empty()) return {};
  const FileList list = TQ_TRY_WRAP(step, FileList::Write(*upload.newFiles));
  // Each of them is new under its name, so none is compared with what the host holds.
  return RunRclone(rclone,
                   {"copy", upload.siteDir, remote, "--files-from-raw", list.path(),
                    "--no-traverse", "--ignore-times"},
                   step);
}

Status SwitchSignatureFile(const std::string& rclone, const SiteUpload& upload,
                           const std::string& remote) {
  return Replace(rclone, upload, remote, upload.manifestName + ".sig");
}

Status SwitchManifest(const std::string& rclone, const SiteUpload& upload,
                      const std::string& remote) {
  return Replace(rclone, upload, remote, upload.manifestName);
}

std::string UploadOrder(const SiteUpload& upload) {
  std::string first = "the site's files but its manifests (manifest*.json and their .sig)";
  if (upload.newFiles) {
    // The new files by the folder they lie in: files/1.3.0/, forms/1.3.0/, history/live/.
    std::map<std::string, size_t> folders;
    for (const std::string& f : *upload.newFiles) {
      const size_t second = f.find('/', f.find('/') + 1);
      ++folders[second == std::string::npos ? f.substr(0, f.rfind('/') + 1)
                                            : f.substr(0, second + 1)];
    }
    first = std::to_string(upload.newFiles->size()) + " new file(s) in";
    for (const auto& [folder, count] : folders)
      first += " " + folder + " (" + std::to_string(count) + ")";
  }
  return "  1. " + first + "\n  2. " + upload.manifestName + ".sig\n  3. " + upload.manifestName +
         ", a few seconds later\n";
}

}  // namespace tq::cli
