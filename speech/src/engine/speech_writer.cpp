// The "speech-writer" thread and its channel.
#include "engine/speech_writer.h"

#include "common/detached_thread.h"
#include "engine/engine.h"
#include "text/write_down.h"

namespace speech {
namespace {

// Hands recorded segments to a background thread that turns them into text. Segments pass through
// the channel in order; for each, the writer takes the recogniser lock, writes the text down,
// releases the lock and then posts the result under the shared lock. Finishing lets queued
// segments drain and waits for the recognisers as long as needed, while dropping the recording
// makes the writer leave at its next check of stop.
constexpr auto kBusyRetry = std::chrono::milliseconds(50);

// The recogniser lock for one segment, or nothing when the recording was dropped.
std::optional<RecogniserGuard> take_recognisers(const WriterContext& context) {
  OfflineRecognisers& recognisers = context.engine->recognisers;
  for (;;) {
    if (context.stop->load()) return std::nullopt;
    if (context.finishing->load()) return RecogniserGuard(recognisers.recogniser_lock);
    auto guard = lock_recognisers(recognisers);
    if (guard) return std::move(*guard);
    // The predicate is tested under the lock that wake_writer takes, so a flag change ends the
    // wait early; otherwise the loop retries after 50 ms.
    std::unique_lock wait(context.shared->lock);
    context.shared->flags_changed.wait_for(wait, kBusyRetry,
                                           [&] { return context.finishing->load() || context.stop->load(); });
  }
}

}  // namespace

bool SegmentChannel::send(SegmentAudio& audio) {
  {
    std::lock_guard guard(lock_);
    // Tested before the move, so a refused segment stays with the caller.
    if (receiver_closed_ || sender_closed_) return false;
    queue_.push_back(std::move(audio));
  }
  ready_.notify_one();
  return true;
}

std::optional<SegmentAudio> SegmentChannel::receive() {
  std::unique_lock guard(lock_);
  ready_.wait(guard, [&] { return !queue_.empty() || sender_closed_; });
  // The queue is empty here only after the sender closed, so segments queued before the close are
  // still delivered.
  if (queue_.empty()) return std::nullopt;
  SegmentAudio audio = std::move(queue_.front());
  queue_.pop_front();
  return audio;
}

void SegmentChannel::close_sender() {
  {
    std::lock_guard guard(lock_);
    sender_closed_ = true;
  }
  ready_.notify_all();
}

void SegmentChannel::close_receiver() {
  std::lock_guard guard(lock_);
  receiver_closed_ = true;
  queue_.clear();
}

void speech_writer(WriterContext context) {
  while (std::optional<SegmentAudio> audio = context.channel->receive()) {
    std::optional<RecogniserGuard> guard = take_recognisers(context);
    if (!guard) break;
    std::string text = write_down(context.engine->recognisers, audio->samples, true, context.english_hotwords);
    guard->unlock();
    {
      std::lock_guard lock(context.shared->lock);
      // The result and the count change under one lock, so a reader holding it never sees a
      // segment as neither pending nor done.
      context.shared->results.emplace_back(audio->index, std::move(text));
      context.shared->pending -= 1;
    }
    context.shared->written.notify_all();
  }
  context.channel->close_receiver();
}

WriterLink::WriterLink() = default;

WriterLink::WriterLink(std::shared_ptr<EngineInner> engine, std::string english_hotwords)
    : channel_(std::make_shared<SegmentChannel>()) {
  // The thread is detached, so it holds shared pointers of its own and can outlive this link.
  WriterContext context{channel_, shared_, finishing_, stop_, std::move(engine), std::move(english_hotwords)};
  auto started = common::start_detached_thread(
      "speech-writer", [context = std::move(context)]() mutable { speech_writer(std::move(context)); });
  // Without a writer every segment is written down by finish.
  if (!started) channel_.reset();
}

WriterLink::~WriterLink() {
  // Set before the channel closes, since closing alone would let the writer work through the whole
  // queue.
  stop_->store(true);
  wake_writer();
  if (channel_) channel_->close_sender();
}

void WriterLink::wake_writer() {
  // Under the lock, so that a writer between its test and its wait cannot miss it.
  std::lock_guard guard(shared_->lock);
  shared_->flags_changed.notify_all();
}

bool WriterLink::send(SegmentAudio& audio) { return channel_ && channel_->send(audio); }

void WriterLink::close_for_finish() {
  finishing_->store(true);
  wake_writer();
  if (channel_) channel_->close_sender();
  channel_.reset();
}

}  // namespace speech
