// A file made from a compressed form of it (release/compressed_forms.h) decoded while it
// streams in: a patch applied to the old copy, or the file's frames file or whole stream.
// For the download step only.
//
// Each is bounded: its body must be exactly the size its entry lists, decode within the
// window bound of its kind and to no more than the file's listed size, and end at a
// frame's end; a patch's own SHA-256 must be the one listed. No part is left on any
// failure: the caller goes on with the next way.
//
// A patch and a whole stream, whose windows are as large as the file, are decoded in
// place into a mapping of the staged part made at the listed size, with its disk space
// reserved first (in_place_decoding.h): what the process holds is the decoder's own
// state, and the old copy and the new file stay in the system's file cache. The frames
// file is decoded through the writer's buffers with a chunk's window.
#pragma once

#include <optional>

#include "base/error.h"
#include "update/download_job.h"
#include "update/staged_file.h"

namespace tq {

/// When the job's target (the old copy) is a file whose SHA-256 one of the entry's
/// patches applies to, fetches that patch and applies it, with the old copy mapped as
/// its reference and a window no larger than PatchWindowLog of the two sizes. Needs a
/// listed size. The content's digest is that of the bytes written.
Result<StagedContent> ApplyPatch(const FileFetch& fetch);

/// The compressed form of the whole file worth fetching: the smaller of the frames file
/// and the whole stream (which needs a listed size), when it is smaller than the file
/// itself or no size is listed to compare with. Way::Frames, Way::WholeStream or nothing.
std::optional<Way> CheaperWholeForm(const FileFetch& fetch);

/// Fetches the file's frames file and decodes it.
Result<StagedContent> FetchFrames(const FileFetch& fetch);
/// Fetches the file's whole stream and decodes it in place; needs a listed size.
Result<StagedContent> FetchWholeStream(const FileFetch& fetch);

}  // namespace tq
