/*
 * Turns the kind of error that ended an update into text for the player. ErrorHint is a plain
 * lookup from kind to line; the two functions after it take such a line and add what the player
 * can still do or what was started instead. Nothing is kept between calls. An empty line is a
 * normal input to both, since some kinds have no advice, and each handles it in its own way.
 */
#include "launcher/error_hints.h"

#include "base/build_config.h"

namespace tq {

std::string ErrorHint(ErrorKind kind) {
  // With no default label, a compiler that checks switches over enums can point out a kind that
  // has no case here.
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
    case ErrorKind::UnknownKey:
      return "The release is signed with a key this launcher does not know. Get the newest "
             "launcher from " +
             std::string(kWebsiteURL) +
             ", then try again; if it keeps happening, tell the mod team.";
    case ErrorKind::Refused:
      return "The launcher refused this release (out of date, not for this launcher, or "
             "unsafe). Tell the mod team.";
    case ErrorKind::DiskFull:
      return "The disk is full. Free some space on the game folder's drive, then try again.";
    case ErrorKind::NotEnoughSpace:
      return "The game folder's drive has too little free space for this update. Free some "
             "space there, then try again.";
    case ErrorKind::PermissionDenied:
      return "The launcher may not write in the game folder. Make the folder writable for "
             "your user, then try again.";
    case ErrorKind::Unreadable:
      return "The launcher's record of the installed release is damaged. Remove the file "
             "named under Details, then try again.";
    case ErrorKind::Canceled:
      return "Update cancelled. What was fetched so far is kept, and the next update goes on "
             "from there.";
    case ErrorKind::NotFound:
    case ErrorKind::Other: break;
  }
  // Reached by the kinds that break out above; callers take the empty text to mean there is no
  // advice.
  return "";
}

std::string UpdateFailedHint(std::string_view line, bool playable) {
  std::string hint(line);
  // An empty line stays empty even when `playable` is true, so the sentence about playing never
  // stands alone behind a leading space.
  if (!hint.empty() && playable) hint += " You can still play the installed version.";
  return hint;
}

std::string StartedAfterFailedUpdateHint(std::string_view line, const InstalledMod& mod) {
  std::string hint;
  // `known` has to be tested before the version: a record that does not read may also have an
  // empty version, and would otherwise be told as no version installed.
  if (!mod.known)
    hint = "The update failed, so the game was started with the mod's files as they are.";
  else if (mod.version.empty())
    hint =
        "The update failed and no version of the mod is installed, so the game was "
        "started without it.";
  else
    hint = "The update failed, so the installed version v" + mod.version + " was started.";
  // Both branches bring their own leading space. Version 2.0 with an empty line ends as
  // "...version v2.0 was started. Details tells why."
  hint += line.empty() ? std::string(" Details tells why.") : " " + std::string(line);
  return hint;
}

}  // namespace tq
