// One sentence per kind of updater failure.
#include "update/update_error_message.h"

namespace shell {

// Turns an updater error into the sentence that both the check and the installation store as the
// record's "error". Kinds that need the same advice share a sentence, and Other falls through to
// the error's own detail.
std::string update_error_message(const updater::Error& error) {
  using updater::ErrorKind;
  switch (error.kind) {
    case ErrorKind::NoRelease:
    case ErrorKind::NoTarget:
      return "There is no update for this computer's system yet.";
    case ErrorKind::Unreachable:
    case ErrorKind::NetworkStatus:
      return std::string(kUpdateSiteName) + " can't be reached right now; Lumareth looks again later.";
    case ErrorKind::SignatureRefused:
    case ErrorKind::SignatureNotBase64:
    case ErrorKind::SignatureNotText:
      return "The update was refused: it isn't signed with Lumareth's key. Nothing was installed.";
    case ErrorKind::AuthenticationFailed:
      return "The update wasn't installed: the system's password prompt was cancelled or failed.";
    case ErrorKind::WrongFormat:
      return std::string("The update isn't in the format this installation takes (reinstall Lumareth from ") +
             kUpdateSiteName + ").";
    case ErrorKind::SignedVersionMismatch:
      // The one sentence built from the error's two versions: signed for 1.2.0 but claiming 1.3.0,
      // it names both.
      return "The update was refused: it was signed for " + error.signed_version + ", not the " +
             error.claimed_version + " it claims to be. Nothing was installed.";
    case ErrorKind::SignedVersionMissing:
      return "The update was refused: its signature doesn't say which version it is. Nothing was installed.";
    case ErrorKind::Other:
      break;
  }
  // Errors made with kind Other must carry a readable detail, as updater_settings does for a
  // missing feed, because it is shown unchanged.
  return error.detail;
}

}  // namespace shell
