// The operations on the road of one dictation: open a recording for an owner,
// append audio chunk by chunk, tidy the text so far during a pause, finish or
// cancel it, and transcribe a whole recording at once. Each runs on its
// request's own thread; no lock of the Service is held while the recognisers
// decode or the fast model answers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cancel/cancel_token.h"
#include "engine/recording.h"
#include "pause/pause_slot.h"
#include "service/append_reply.h"
#include "service/recording_entry.h"
#include "service/service_error.h"
#include "tidy/space_context.h"
#include "tidy/tidy_dictation.h"

namespace speech {

class Service;

namespace ops {

std::expected<std::string, ServiceError> open(Service& service, const std::string& owner, SpaceContext context);
std::expected<AppendReply, ServiceError> append(Service& service, const std::string& id, const std::string& owner,
                                                std::span<const int16_t> samples);
std::expected<TidyReply, ServiceError> tidy(Service& service, const std::string& id, const std::string& owner,
                                            const CancelTokenPtr& cancel);
std::expected<FinishResult, ServiceError> finish(Service& service, const std::string& id, const std::string& owner,
                                                 bool tidy);
std::expected<void, ServiceError> cancel(Service& service, const std::string& id, const std::string& owner);
std::expected<FinishResult, ServiceError> transcribe(Service& service, std::span<const int16_t> samples, bool tidy,
                                                     const SpaceContext& context);

}  // namespace ops

// After a sweep: the entry of that id when it belongs to the owner, else NotOpen.
std::expected<std::shared_ptr<RecordingEntry>, ServiceError> find_recording(Service& service, const std::string& id,
                                                                            const std::string& owner);
bool is_owned_by(RecordingEntry& entry, const std::string& owner);

// The hotword phrases of a space: team terms, own terms, then the meant side
// of learned pairs, trimmed, without repeats that differ only in case or white space.
std::vector<std::string> hotword_phrases(const SpaceContext& context);

// The body of op open's warm-up thread.
void warm_up_worker(std::string prompt, std::shared_ptr<FastModel> fast_model);

}  // namespace speech
