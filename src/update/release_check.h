// Whether a published release's servers hold what its manifest lists, as `tqctl verify`
// asks before players come: on each host, every file answers with its listed size (only
// its first byte is asked for), and so does every form of it (chunk index, frames file,
// whole stream, patches); looked at deeply, the file has its exact bytes, its chunk
// index describes it, its frames file and whole stream decode to it, and each patch has
// its own bytes and, given an old copy it applies to, decodes to the file.
//
//   for (const FileSource& host : hosts.SourcesOf(file))
//     if (auto served = CheckServedFile(ctx, *client, file, host, {}); !served)
//       report(served.error().message());  // "data/a.mpq answers with 10 bytes, not 12"
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/download_job.h"

namespace tq {

enum class CheckDepth {
  Sizes,     // One byte of each address: the server's word on the size.
  Contents,  // Everything, decoded and hashed.
};

/// Where an old copy of `file` lies that `patch` applies to (one whose SHA-256 is the
/// patch's `From`); empty when none is at hand.
using OldCopyFinder = std::function<std::string(const ManifestFile& file, const FilePatch& patch)>;

struct CheckOptions {
  CheckDepth depth = CheckDepth::Sizes;
  /// With CheckDepth::Contents: the old copies that patches are decoded against; a
  /// patch without one is checked by its own size and SHA-256 alone.
  OldCopyFinder oldCopies = nullptr;
};

/// Checks what one host serves of one listed file, at the addresses of `source` (the
/// file's own, or a mirror's: ReleaseHosts::SourcesOf); an address left empty is not
/// asked. With CheckDepth::Sizes each address must answer a request for its first byte
/// with its listed size as the whole (a 206's Content-Range, or the Content-Length of a
/// server that serves no ranges; an empty file is asked for whole and must be empty),
/// the chunk index must only answer. With CheckDepth::Contents the file must have its
/// listed size and SHA-256, its chunk index must describe exactly it, its frames file
/// and whole stream must have their listed sizes and decode (within the windows a
/// launcher allows) to its size and SHA-256, and each patch must have its listed size and
/// SHA-256 and, against an old copy, decode to the file. Nothing is ever read past a
/// listed size. The first failure ends the check; its error names the file's path and
/// the form.
[[nodiscard]] Status CheckServedFile(const CancelContext& ctx, HttpClient& client,
                                     const ManifestFile& file, const FileSource& source,
                                     const CheckOptions& options);

}  // namespace tq
