// The application's private state, shared by the layer's source files.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "asyncrt/runtime.h"
#include "events.h"
#include "webview/app.h"

namespace webview {

// Reply state shared by the copies of one Invoke (and by an event pull):
// answered once, on the main thread; dropped unanswered it rejects with
// "the command was dropped".
struct Invoke::Reply {
  std::weak_ptr<AppCore> core;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  // The text is JSON for a value, the error text otherwise.
  void answer(bool ok, std::string text);
  ~Reply();
};

// One open window. Lives on the main thread only; owned by AppCore::windows.
struct WindowRecord {
  std::string label;
  std::uint64_t serial = 0;  // tells this window from a later one of the same label
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  WebKitUserScript* media_guard = nullptr;      // owned by the record
  bool devtools_open = false;                   // as plugin:webview|internal_toggle_devtools left it
  std::vector<WindowEventHandler> handlers;
  // The geometry last reported in Moved and Resized events.
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
  // The frame around the window as the window manager's events handled so
  // far give it (logical pixels); zero without a window manager.
  FrameExtents frame;
  // The window's own place at the last report: position, size and state all
  // from the events handled by then; none when it had no place of its own.
  std::optional<Place> settled;
  // A window that shows once the window manager has said which frame it
  // gets: its options, and the wait's time limit (0 when none runs).
  std::optional<WindowOptions> awaiting_frame;
  guint frame_wait = 0;
  // Whether the X server shows the window: a map event since the last unmap.
  bool shown_by_server = false;
  // Set when the window is minimised: the window manager brings it back (and
  // may animate it there) before a configure event reports its place; until
  // then what the window system reads is no place of the window.
  bool awaiting_placement = false;
  // The size the window had maximised, full-screen or tiled, as its configure
  // events last gave it; -1 before it was in any of those states.
  int screen_sized_w = -1, screen_sized_h = -1;
  // On its way back from those states the window passes through places of
  // neither kind (openbox brings it to its old place at the screen's size
  // first, then gives it its old size): it has no place of its own until its
  // size is no longer that one, or until this timeout, for a window manager
  // that leaves it at that size. 0 when the window is not on its way back.
  guint screen_size_wait = 0;
  // The idle source that reports the geometry after a configure or map
  // event; 0 when none waits.
  guint report_source = 0;
  int last_scale = 0;
  // Scripts asked for while a page loads; they run once it has loaded.
  bool loading = false;
  std::vector<std::string> pending_scripts;
  // Signal user data: points back to this window (owned by the core).
  struct SignalData* signal_data = nullptr;

  WindowRecord() = default;
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;
  ~WindowRecord() {
    g_clear_pointer(&media_guard, webkit_user_script_unref);
    g_clear_handle_id(&report_source, g_source_remove);
    g_clear_handle_id(&screen_size_wait, g_source_remove);
    g_clear_handle_id(&frame_wait, g_source_remove);
  }
};

// What a window's signals carry: the window itself by label and serial, so
// that a late signal of a closed window never reaches a newer one.
struct SignalData {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::uint64_t serial = 0;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  ShellContext context;
  std::vector<Plugin> plugins;
  std::function<bool(App&, Invoke&)> invoke;
  std::function<std::expected<void, std::string>(App&)> setup;
  MediaPolicy media;
  bool mock_capture = false;

  mutable std::mutex records_lock;  // guards records
  std::map<std::type_index, std::any> records;

  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> events_stopped{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  // The sources that end the loop once an exit is asked for; 0 when none waits.
  guint quit_when_settled = 0, quit_anyway = 0;
  std::function<void(App&, const RunEvent&)> on_event;

  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows;  // main thread only
  std::uint64_t next_serial = 0;                                 // main thread only
  std::optional<std::string> media_origin;                       // main thread only
  FrameExtents last_frame;  // main thread only: the frame the window manager last gave a window
  EventHub events;          // main thread only
  // Signal user data of every window ever made; kept for the application's
  // life because WebKit may signal after a window is gone.
  std::vector<std::unique_ptr<SignalData>> signal_data;

  std::unique_ptr<asyncrt::Runtime> runtime;
  std::filesystem::path exe_path;
  std::vector<std::string> argv;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  WindowRecord* find(const std::string& label);
  // The window a signal belongs to, if it is still open.
  WindowRecord* find(const SignalData& signal);
  void emit(const RunEvent& event);
  void request_exit(int code);
};

// The window manager's frame, through X11 (x11_frame.cpp). Whether it sets
// _NET_FRAME_EXTENTS on the windows it frames; the frame it set there
// (logical pixels, zeros for none); and a request that it set it before the
// window shows, false when it takes no such request.
bool window_manager_tells_frame(GtkWidget* window);
FrameExtents frame_extents_of(GdkWindow* window);
bool ask_for_frame_extents(GtkWidget* window);

// IPC set-up of one web view's content manager (ipc.cpp).
void install_ipc(AppCore& core, WindowRecord& record);
// The capture guard of a window for the current media origin (ipc.cpp).
void install_media_guard(AppCore& core, WindowRecord& record);
// The built-in asset scheme on the web context (assets.cpp).
void register_asset_scheme(AppCore& core);
// Commands the layer answers itself (commands.cpp); false when unknown.
bool invoke_builtin(App& app, const Invoke& call);

}  // namespace webview
