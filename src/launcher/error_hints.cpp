/*
 * Turns the kind of a failed update's error into a fixed line of advice: LineFor picks the text by
 * a switch, and ErrorHint adds a closing sentence when an installed game can still be started.
 */
#include "launcher/error_hints.h"

namespace tq {
namespace {

const char* LineFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NameLookup:
      return "The update server's name could not be found. Check your internet connection, "
             "then try again.";
    case ErrorKind::Connect:
      return "No connection to the update server. Check your internet connection or firewall, "
             "then try again.";
    case ErrorKind::Tls:
      return "The secure connection to the update server failed. Check that your computer's "
             "date and time are right, then try again.";
    case ErrorKind::HttpStatus: return "The update server answered with an error. Try again later.";
    case ErrorKind::Timeout: return "The update server stopped answering. Try again later.";
    case ErrorKind::Integrity:
      return "A download did not match the release's digest or signature, so it was not "
             "installed. Try again; if it keeps happening, tell the mod team.";
    case ErrorKind::Refused:
      return "The launcher refused this release (out of date, not for this launcher, or "
             "unsafe). Tell the mod team.";
    case ErrorKind::DiskFull:
      return "The disk is full. Free some space on the game folder's drive, then try again.";
    case ErrorKind::PermissionDenied:
      return "The launcher may not write in the game folder. Make the folder writable for "
             "your user, then try again.";
    case ErrorKind::Canceled:
      return "Update cancelled. What was fetched so far is kept, and the next update goes on "
             "from there.";
    // Both kinds leave the switch for the empty return below. There is no default label, so a kind
    // added to ErrorKind without a case here also ends up with an empty line.
    case ErrorKind::NotFound:
    case ErrorKind::Other: break;
  }
  return "";
}

}  // namespace

std::string ErrorHint(ErrorKind kind, Playable playable) {
  std::string line = LineFor(kind);
  // An empty line stays empty even with Playable::Yes: NotFound gives "", not the closing sentence
  // alone. The added text starts with a space because the lines end at their full stop.
  if (!line.empty() && playable == Playable::Yes)
    line += " You can still play the installed version.";
  return line;
}

}  // namespace tq
