// Framework and application events for pages, and their commands.
#include "events.h"

#include <algorithm>
#include <cctype>

#include "commands.h"
#include "core.h"
#include "webview/command_args.h"
#include "webview/text.h"

namespace webview {
namespace {

// Records which documents listen for which events and turns each emit into JSON texts queued per
// document. Listeners and channels share the (window, frame) key: listen creates the channel with
// a document's first listener, and unlisten drops it with the last. An emit queues first and
// flushes afterwards; a flush sends something only while the document has a pull open, so
// deliveries otherwise wait for the next one. Page commands enter through the command table, run
// events through deliver_run_event, and both end in the same emit.
constexpr const char* kWindowEvent = "window-event";
constexpr const char* kPageLoaded = "page-loaded";

// ScaleFactorChanged leaves the switch for the final return, which also catches a value without a
// case. A new kind therefore needs its own case here, or pages would be told "scaleFactorChanged".
const char* window_event_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::Moved:
      return "moved";
    case WindowEventKind::Resized:
      return "resized";
    case WindowEventKind::CloseRequested:
      return "closeRequested";
    case WindowEventKind::Destroyed:
      return "destroyed";
    case WindowEventKind::Focused:
      return "focused";
    case WindowEventKind::Unfocused:
      return "unfocused";
    case WindowEventKind::ScaleFactorChanged:
      break;
  }
  return "scaleFactorChanged";
}

// Deliveries are keyed by window and frame id, so a call with an empty frame id has no channel to
// receive them and is refused.
std::expected<EventHub::Caller, std::string> caller_of(const Invoke& call) {
  if (call.frame().empty()) return std::unexpected("the calling document cannot receive events");
  return EventHub::Caller{call.window_label(), call.frame()};
}

EventHub& hub_of(const App& app) { return app.core()->events; }

// Both arguments and the caller are checked before the hub is touched, so a refused call leaves no
// listener behind. The id in the answer is the one unlisten expects.
Answer listen_command(EventHub::Kind kind, App& app, const Invoke& call) {
  CommandArgs args(call);
  auto event = args.string("event");
  if (!event) return std::unexpected(event.error());
  auto handler = args.u64("handler");
  if (!handler) return std::unexpected(handler.error());
  auto caller = caller_of(call);
  if (!caller) return std::unexpected(caller.error());
  auto id = hub_of(app).listen(kind, *caller, *event, *handler);
  if (!id) return std::unexpected(id.error());
  return *id;
}

// An id that matches nothing is answered with false, not with an error.
Answer unlisten_command(EventHub::Kind kind, App& app, const Invoke& call) {
  auto id = CommandArgs(call).u64("id");
  if (!id) return std::unexpected(id.error());
  auto caller = caller_of(call);
  if (!caller) return std::unexpected(caller.error());
  return hub_of(app).unlisten(kind, *caller, *id);
}

// emit and emit_to: `target` names the window whose listeners hear it.
Answer emit_command(bool to_target, App& app, const Invoke& call) {
  CommandArgs args(call);
  std::optional<std::string> target;
  if (to_target) {
    auto window = args.string("target");
    if (!window) return std::unexpected(window.error());
    target = *window;
  }
  auto event = args.string("event");
  if (!event) return std::unexpected(event.error());
  // The hub's emit does not check names itself, so a bad one has to be stopped here.
  if (!EventHub::valid_event_name(*event)) return std::unexpected(cat("not an event name: ", *event));
  auto payload = args.any("payload");
  if (!payload) return std::unexpected(payload.error());
  // The limit applies to the payload as written out again here, not to the text the page sent.
  // Exactly 1,048,576 bytes still pass.
  std::string text = payload->dump();
  if (text.size() > EventHub::kMaxPayloadBytes)
    return std::unexpected(cat("the payload of ", *event, " is larger than ", EventHub::kMaxPayloadBytes, " bytes"));
  // Without a target the optional is empty and every window's listeners are reached. The answer is
  // null even if nobody listens.
  hub_of(app).emit(EventHub::Kind::Event, *event, text, target);
  return nullptr;
}

}  // namespace

// The length is counted in bytes. The lambda takes unsigned char because std::isalnum is undefined
// for negative values, which a plain char can hold.
bool EventHub::valid_event_name(const std::string& event) {
  if (event.empty() || event.size() > 256) return false;
  return std::ranges::all_of(
      event, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; });
}

// Counts both kinds together, so framework and application listeners share one limit per window.
std::size_t EventHub::count_in_window(const std::string& window) const {
  return std::ranges::count_if(listeners_, [&](const auto& entry) { return entry.second.document.first == window; });
}

// Every refusal comes before the first change, so a failed call leaves neither a listener nor an
// empty channel. Duplicates are not merged: registering the same event and handler twice gives two
// ids and two deliveries per emit.
std::expected<std::uint64_t, std::string> EventHub::listen(Kind kind, const Caller& caller, const std::string& event,
                                                           std::uint64_t handler) {
  if (kind == Kind::App && event != kWindowEvent && event != kPageLoaded)
    return std::unexpected(
        cat("no application event ", event, " on Linux: the application raises window-event and page-loaded"));
  if (kind == Kind::Event && !valid_event_name(event)) return std::unexpected(cat("not an event name: ", event));
  if (count_in_window(caller.window) >= kMaxListenersPerWindow)
    return std::unexpected(cat("a window holds at most ", kMaxListenersPerWindow, " listeners"));
  std::pair document{caller.window, caller.frame};
  // Only a document without a channel counts against the document limit; one that already listens
  // can add listeners even when its window has reached 64.
  if (!channels_.contains(document)) {
    auto documents = std::ranges::count_if(channels_, [&](const auto& c) { return c.first.first == caller.window; });
    if (static_cast<std::size_t>(documents) >= kMaxDocumentsPerWindow)
      return std::unexpected(cat("at most ", kMaxDocumentsPerWindow, " documents of a window listen for events"));
    channels_[document];
  }
  // Ids start at 1 and are not reused, not even after clear, so an old id cannot hit a newer
  // listener.
  std::uint64_t id = ++next_id_;
  listeners_.emplace(id, Listener{kind, event, handler, document});
  return id;
}

// The listener must match in kind and window; the frame is not compared. The channel cleaned up
// below is therefore that of the listener's document, not necessarily the caller's.
bool EventHub::unlisten(Kind kind, const Caller& caller, std::uint64_t id) {
  auto found = listeners_.find(id);
  if (found == listeners_.end() || found->second.kind != kind || found->second.document.first != caller.window)
    return false;
  // Copied because the erase on the next line destroys the listener that holds it.
  auto document = found->second.document;
  listeners_.erase(found);
  auto channel = channels_.find(document);
  if (channel == channels_.end()) return true;
  // The byte count is lowered inside the predicate, while the text still exists, so that it stays
  // equal to the sum of the queued texts.
  std::erase_if(channel->second.queued, [&](const Delivery& d) {
    if (d.listener != id) return false;
    channel->second.queued_bytes -= d.text.size();
    return true;
  });
  bool still_listening =
      std::ranges::any_of(listeners_, [&](const auto& entry) { return entry.second.document == document; });
  // Failing the open pull makes the bridge stop pulling until the document listens again. Dropping
  // the channel also frees a place under the document limit.
  if (!still_listening) {
    if (channel->second.pull) channel->second.pull->answer(false, "the document no longer listens");
    channels_.erase(channel);
  }
  return true;
}

// All deliveries are queued before any channel is flushed, so a document with three matching
// listeners gets one batch of three, in order of listener id.
void EventHub::emit(Kind kind, const std::string& event, const std::string& payload,
                    const std::optional<std::string>& window) {
  for (const auto& [id, listener] : listeners_) {
    if (listener.kind != kind || listener.event != event) continue;
    if (window && listener.document.first != *window) continue;
    auto channel = channels_.find(listener.document);
    if (channel == channels_.end()) continue;
    Json head = {{"handler", listener.handler}, {"event", event}, {"id", id}};
    std::string text = head.dump();
    // The payload is already JSON text, so it is spliced in instead of being parsed again: a head
    // ending in "id":7} becomes one ending in "id":7,"payload":[1]}. It must be valid JSON, since
    // the bridge parses a batch as a whole and would lose every delivery in it.
    text.pop_back();
    text += ",\"payload\":" + payload + "}";
    queue(channel->second, Delivery{id, std::move(text)});
  }
  for (auto& [document, channel] : channels_) flush(channel);
}

// Makes room before adding, so at most 256 deliveries are held. A delivery over the byte limit on
// its own empties the queue and is still added.
void EventHub::queue(Channel& channel, Delivery delivery) {
  // A document that does not take its deliveries loses the oldest ones.
  while (!channel.queued.empty() && (channel.queued.size() >= kMaxQueuedPerDocument ||
                                     channel.queued_bytes + delivery.text.size() > kMaxQueuedBytesPerDocument)) {
    channel.queued_bytes -= channel.queued.front().text.size();
    channel.queued.pop_front();
  }
  // The size is read before the move below empties the text.
  channel.queued_bytes += delivery.text.size();
  channel.queued.push_back(std::move(delivery));
}

void EventHub::flush(Channel& channel) {
  // With no pull open the deliveries stay queued; with nothing queued the pull stays open.
  if (!channel.pull || channel.queued.empty()) return;
  std::string batch = "[";
  for (const Delivery& d : channel.queued) {
    if (batch.size() > 1) batch += ',';
    batch += d.text;
  }
  batch += ']';
  channel.queued.clear();
  channel.queued_bytes = 0;
  // A pull can be answered once, so it is taken out of the channel here; later deliveries wait
  // until the bridge pulls again.
  std::exchange(channel.pull, nullptr)->answer(true, std::move(batch));
}

// A channel holds one pull, and a newer one makes the older fail.
void EventHub::pull(const Caller& caller, std::shared_ptr<Invoke::Reply> reply) {
  auto channel = channels_.find({caller.window, caller.frame});
  if (channel == channels_.end()) return reply->answer(false, "the document does not listen");
  if (channel->second.pull) channel->second.pull->answer(false, "a newer pull took its place");
  channel->second.pull = std::move(reply);
  // Events may have been queued since the last batch, so the new pull may be answered at once.
  flush(channel->second);
}

// Open pulls are answered before their channels go, which gives the bridge this reason instead of
// the one the reply's destructor would send.
void EventHub::forget_window(const std::string& window) {
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.document.first == window; });
  std::erase_if(channels_, [&](auto& entry) {
    if (entry.first.first != window) return false;
    if (entry.second.pull) entry.second.pull->answer(false, "the document is gone");
    return true;
  });
}

void EventHub::clear() {
  for (auto& [document, channel] : channels_)
    if (channel.pull) channel.pull->answer(false, "the application is ending");
  channels_.clear();
  listeners_.clear();
}

// Both events go to listeners in every window; the label in the payload tells which window they
// are about. Other kinds of run event are ignored.
void deliver_run_event(EventHub& hub, const RunEvent& event) {
  if (event.kind == RunEventKind::WindowEvent)
    hub.emit(EventHub::Kind::App, kWindowEvent,
             Json{{"label", event.label}, {"kind", window_event_name(event.window_event.kind)}}.dump());
  if (event.kind == RunEventKind::PageLoaded)
    hub.emit(EventHub::Kind::App, kPageLoaded, Json{{"label", event.label}, {"url", event.url}}.dump());
}

// The kind is fixed by the command name. Emits from pages use Kind::Event, so a page that emits
// "window-event" does not reach application listeners.
void add_event_commands(CommandTable& table) {
  using Kind = EventHub::Kind;
  // The bridge script in ipc.cpp compares against this name and the register_listener one to start
  // pulling. A rename here alone would leave deliveries queued.
  table["plugin:event|listen"] = answered([](App& a, const Invoke& c) { return listen_command(Kind::Event, a, c); });
  table["plugin:event|unlisten"] =
      answered([](App& a, const Invoke& c) { return unlisten_command(Kind::Event, a, c); });
  table["plugin:event|emit"] = answered([](App& a, const Invoke& c) { return emit_command(false, a, c); });
  table["plugin:event|emit_to"] = answered([](App& a, const Invoke& c) { return emit_command(true, a, c); });
  table["plugin:app|register_listener"] =
      answered([](App& a, const Invoke& c) { return listen_command(Kind::App, a, c); });
  table["plugin:app|remove_listener"] =
      answered([](App& a, const Invoke& c) { return unlisten_command(Kind::App, a, c); });
}

}  // namespace webview
