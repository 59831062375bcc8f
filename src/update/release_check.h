// Whether a published release's servers hold what its manifest lists, as `tqctl verify`
// asks before players come: every file answers with its listed size (only its first
// byte is asked for), or, looked at deeply, with its exact bytes; every chunk index
// answers, or, deeply, describes its file.
//
//   for (const ManifestFile& file : manifest.Files)
//     if (auto served = CheckServedFile(ctx, *client, file, CheckDepth::Sizes); !served)
//       report(served.error().message());  // "data/a.mpq answers with 10 bytes, not 12"
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"

namespace tq {

enum class CheckDepth {
  Sizes,     // One byte of each address: the server's word on the size.
  Contents,  // Everything, hashed.
};

/// Checks the addresses of one listed file: its own, then its chunk index's when it
/// has one. With CheckDepth::Sizes the file must answer a request for its first byte
/// with its listed size as the whole (a 206's Content-Range, or the Content-Length of a
/// server that serves no ranges); an empty file is asked for whole and must be empty.
/// With CheckDepth::Contents it is downloaded (never past its listed size) and must
/// have its listed size and SHA-256, and its chunk index must describe exactly it.
/// An error names the file's path.
[[nodiscard]] Status CheckServedFile(const CancelContext& ctx, HttpClient& client,
                                     const ManifestFile& file, CheckDepth depth);

}  // namespace tq
