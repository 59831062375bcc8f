/*
 * Walks text one sequence at a time with Utf8SequenceLength, whose 0 means that no valid sequence
 * starts at a byte; that byte alone is replaced and the scan resumes at the next. The chunk form
 * may stop before an unfinished tail, so its caller must pass the unused bytes again ahead of the
 * next chunk.
 */
#include "base/utf8_repair.h"

#include "base/strings.h"

namespace tq {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True when `tail` is a proper prefix of some valid sequence.
bool CouldComplete(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  // Below 0xC2 nothing can start a longer sequence: 0x80 to 0xBF only continue one, and 0xC0 and
  // 0xC1 would be overlong.
  const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (want == 0 || tail.size() >= want) return false;
  std::string probe(tail);
  if (probe.size() > 1) {
    // Only the second byte has a range that depends on the lead, so later ones can be filled in:
    // E2 82 is tried as E2 82 80.
    probe.append(want - probe.size(), '\x80');
    return Utf8SequenceLength(probe) == want;
  }
  // The second byte's allowed range depends on the lead byte: try them all.
  for (int second = 0x80; second <= 0xBF; ++second) {
    probe.assign(tail);
    probe += static_cast<char>(second);
    probe.append(want - probe.size(), '\x80');
    if (Utf8SequenceLength(probe) == want) return true;
  }
  return false;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t RepairUtf8Chunk(std::string_view pending, bool ended, std::string& out) {
  size_t i = 0;
  while (i < pending.size()) {
    const auto c = static_cast<unsigned char>(pending[i]);
    if (c < 0x80) {
      size_t j = i;
      while (j < pending.size() && static_cast<unsigned char>(pending[j]) < 0x80) ++j;
      out.append(pending.substr(i, j - i));
      i = j;
      continue;
    }
    const size_t n = Utf8SequenceLength(pending.substr(i));
    if (n > 0) {
      out.append(pending.substr(i, n));
      i += n;
    } else if (!ended && CouldComplete(pending.substr(i))) {
      break;
    } else {
      // Uses up one byte only: E2 82 41 gives two replacements, then "A".
      out.append(kReplacement);
      ++i;
    }
  }
  return i;
}

}  // namespace tq
