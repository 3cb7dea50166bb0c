/*
 * Maps a service error to the short code, the sentence for the user and the number that the
 * protocol sends; it keeps no state, so equal errors give equal replies.
 */
#include "qx-speech/service_error_reply.h"

namespace speech {

ProtocolError to_protocol_error(const ServiceError& error) {
  using Kind = ServiceError::Kind;
  switch (error.kind) {
    case Kind::NotInstalled:
      return {"not_installed", "This computer needs the speech model first.", 409};
    case Kind::NotOpen:
      return {"no_recording", "That recording is no longer open.", 404};
    case Kind::Busy:
      return {"busy", "One piece at a time.", 429};
    case Kind::TooManyStreams:
      return {"too_many_streams", "Other recordings are being written down: this one is written down when you stop.",
              503};
    case Kind::TooManyPauses:
      return {"too_many", "That is a lot of pauses: the rest is tidied up when you stop.", 429};
    case Kind::Superseded:
      return {"cancelled", "New speech came in.", 409};
    case Kind::TooLong:
      // The integer division drops a part of a minute: limits of 180 and 200 seconds both read
      // "under 3 minutes".
      return {"too_long", "Keep a recording under " + std::to_string(error.limit_seconds / 60) + " minutes.", 413};
    case Kind::Empty:
      return {"empty", "The recording is empty.", 422};
    case Kind::Unavailable:
      return {"unavailable", "Voice input is not available right now (" + error.text + "). Type your message instead.",
              503};
  }
  // Reached only when the kind matches no case above. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a newly added kind.
  return {"unavailable", "Voice input is not available right now (" + error.text + "). Type your message instead.",
          503};
}

}  // namespace speech
