// The background write-down of a streaming recording: every segment its
// detector closes is sent to the recording's own "speech-writer" thread,
// which writes it down with the offline recognisers and leaves the text in
// the shared results for the recording to take.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace speech {

struct EngineInner;

// One segment's audio on its way to the writer, or waiting for finish.
struct SegmentAudio {
  uint32_t index = 0;
  std::vector<float> samples;
};

// An unbounded first-in-first-out channel of segments from one recording to
// its writer thread.
class SegmentChannel {
 public:
  // False (and `audio` left as it was) when the receiver has gone.
  bool send(SegmentAudio& audio);
  // Blocks for the next segment; nothing once the sender has closed and all is taken.
  std::optional<SegmentAudio> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex lock_;  // guards the three members below
  std::condition_variable ready_;
  std::deque<SegmentAudio> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// Shared by the recording and its writer. Every waiter on `written` is woken
// after each result. The writer never holds `lock` with the recogniser lock.
struct WriterShared {
  std::mutex lock;  // guards results and pending
  std::condition_variable written;
  // Wakes a writer that waits for busy recognisers when its recording
  // finishes or is dropped, so that it does not sleep out its retry.
  std::condition_variable flags_changed;
  std::vector<std::pair<uint32_t, std::string>> results;  // (index, text) not yet taken
  uint32_t pending = 0;                                   // sent and not yet written
};

// What the writer thread holds of its recording.
struct WriterContext {
  std::shared_ptr<SegmentChannel> channel;
  std::shared_ptr<WriterShared> shared;
  std::shared_ptr<std::atomic<bool>> finishing;  // set by finish: wait for the recognisers without limit
  std::shared_ptr<std::atomic<bool>> stop;       // set when the recording is dropped
  std::shared_ptr<EngineInner> engine;
  std::string english_hotwords;
};

// The recording's side of its writer thread. Dropping it sets `stop`, then
// closes the sending end.
class WriterLink {
 public:
  // Starts the thread; without one (it could not be started) the link has
  // no sending end.
  WriterLink(std::shared_ptr<EngineInner> engine, std::string english_hotwords);
  // A link without thread, as when the thread could not be started.
  WriterLink();
  ~WriterLink();
  WriterLink(const WriterLink&) = delete;
  WriterLink& operator=(const WriterLink&) = delete;

  bool has_sender() const { return channel_ != nullptr; }
  // False when there is no sending end or the thread has gone; `audio` then stays.
  bool send(SegmentAudio& audio);
  // Sets `finishing`, then closes the sending end.
  void close_for_finish();
  WriterShared& shared() { return *shared_; }

 private:
  void wake_writer();

  std::shared_ptr<SegmentChannel> channel_;  // null when absent
  std::shared_ptr<WriterShared> shared_ = std::make_shared<WriterShared>();
  std::shared_ptr<std::atomic<bool>> finishing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// The body of a "speech-writer" thread.
void speech_writer(WriterContext context);

}  // namespace speech
