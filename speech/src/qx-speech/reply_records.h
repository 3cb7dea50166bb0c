// The JSON forms of the result records that replies and events carry, keys in
// ascending byte order, exactly as the protocol writes them.
#pragma once

#include "common/json.h"
#include "common/text_sink.h"
#include "engine/recording.h"
#include "learn/learn_from_edits.h"
#include "pause/pause_slot.h"
#include "service/append_reply.h"
#include "service/status.h"
#include "tidy/tidy_dictation.h"

namespace speech {

// "final", "writing" or "live".
const char* piece_state_name(PieceState state);

// {id, start, state, text}
common::json::Value to_json(const Piece& piece);
// {live, partial, parts, quiet, seconds, settled, text}
common::json::Value to_json(const AppendReply& reply);
// {heard, text, tidied}
common::json::Value to_json(const TidyReply& reply);
// {fixed, said (null when absent), seconds, text, tidied}
common::json::Value to_json(const FinishResult& result);
// {"candidates":…,"pairs":[{"heard":…,"meant":…},…],"skipped":… or null},
// written as text straight from the pairs: the bytes common::json::write
// makes of that value, without a value for each of a hundred thousand pairs.
void write_learn_result(const LearnResult& result, common::TextSink& sink);
// {"packed":…,"size":…,"state":"missing"} and the other states; a ready
// status has its `upgrade` key only while an upgrade is under way.
common::json::Value status_json(const Status& status);

}  // namespace speech
