/*
 * Turns a list of key files into private keys in the same order, stopping at the first failure, so
 * a caller gets every key or none.
 */
#include "tools/key_files.h"

#include <algorithm>

#include "platform/fs.h"
#include "release/signature_file.h"

namespace tq::cli {
namespace {

/// A key file holds one line of about 150 characters.
constexpr int64_t kKeyFileLimit = 4096;

}  // namespace

Result<std::vector<PrivateKey>> ReadKeyFiles(const std::vector<std::string>& files) {
  // Checked before a file is opened, so too long a list loads no private key.
  if (files.size() > kMaxSignatureLines)
    return Fail("at most " + std::to_string(kMaxSignatureLines) +
                    " keys sign a release: launchers read no more signatures",
                ErrorKind::Refused);
  std::vector<PrivateKey> keys;
  std::vector<std::string> ids;
  for (const std::string& file : files) {
    const std::string text = TQ_TRY_WRAP("reading the key", fs::ReadFile(file, kKeyFileLimit));
    PrivateKey key = TQ_TRY_WRAP("key file " + file, ParsePrivateKey(text));
    const std::string id = KeyId(key.publicKey);
    // Ids are compared, not paths: a copy of one key under another file name is refused too.
    if (std::find(ids.begin(), ids.end(), id) != ids.end())
      return Fail("key file " + file + " holds key " + id + " a second time", ErrorKind::Refused);
    ids.push_back(id);
    keys.push_back(key);
  }
  return keys;
}

}  // namespace tq::cli
