// The release keys a maintainer signs with, read from the files that `tqctl keygen`
// wrote.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/signature.h"

namespace tq::cli {

/// The private key of each file, in order; an error names the file. At most
/// kMaxSignatureLines keys, each given once.
[[nodiscard]] Result<std::vector<PrivateKey>> ReadKeyFiles(const std::vector<std::string>& files);

}  // namespace tq::cli
