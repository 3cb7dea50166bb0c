// Channel frames. Not yet handled: frames are dropped and nothing is sent.
#include "host/channel_frames.h"

namespace relaykit {

void handle_channel_frame(Host&, const Bytes&) {}

void send_channel_message(Host&, ScreenConnection&, const common::json::Value&) {}

}  // namespace relaykit
