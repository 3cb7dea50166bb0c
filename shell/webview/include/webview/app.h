// The web-view application layer: an application with plug-ins, shared
// records, windows that each hold one web view, commands called from pages,
// and the window system's event loop (GTK 3 with WebKitGTK 4.1).
//
// Threads: the event loop runs on the thread that calls App::run (the main
// thread). Window operations, monitor queries and window creation must be made
// on the main thread; other threads hand work there with
// App::run_on_main_thread. Shared records, the context and Invoke replies may
// be used from any thread.
#pragma once

#include <any>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "webview/acl.h"
#include "webview/context.h"

namespace asyncrt {
class Runtime;
}

namespace webview {

using Json = nlohmann::json;

class App;
class Window;

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, Unfocused, ScaleFactorChanged };
struct WindowEvent {
  WindowEventKind kind;
};

enum class RunEventKind { Ready, ExitRequested, Exit, WindowEvent, PageLoaded };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // ExitRequested, Exit
  std::string label;  // WindowEvent, PageLoaded: the window's label
  WindowEvent window_event{WindowEventKind::Moved};
  std::string url;  // PageLoaded
};

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
  // The part that windows may use, without panels and docks (physical
  // pixels); the whole monitor where the window manager says nothing.
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  bool primary = false;
};

struct Position {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};
// Where a window is: its frame's top-left corner and its content size.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Place&) const = default;
};

// One command call from a page. The access check has passed when a handler
// sees it. Exactly one of resolve and reject answers the page; both may be
// called from any thread, later calls are ignored. A call dropped unanswered
// rejects with "the command was dropped".
class Invoke {
 public:
  struct Reply;
  // `frame` is the id the bridge gave the calling document (empty when
  // there is none).
  Invoke(std::string command, std::string args_text, std::string window_label, PageContext page,
         std::shared_ptr<Reply> reply, std::string frame = {});

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }
  const std::string& frame() const { return frame_; }
  const PageContext& page() const { return page_; }
  // The page's arguments as JSON (an object, or null when the page passed none).
  std::expected<Json, std::string> args() const;

  void resolve(const Json& value) const;
  // The same with the value already written as JSON text (kept as written).
  void resolve_json_text(std::string json_text) const;
  void reject(const std::string& text) const;

 private:
  std::string command_;
  std::string args_text_;
  std::string window_label_;
  std::string frame_;
  PageContext page_;
  std::shared_ptr<Reply> reply_;
};

// A plug-in: set up in registration order while the application is built.
struct Plugin {
  enum class Outcome { Ready, HandedOver };
  std::string name;
  // An error text stops the build; HandedOver ends the process with status 0.
  std::function<std::expected<Outcome, std::string>(App&)> setup;
  // Called on the main thread for every web view once it exists.
  std::function<void(Window&)> on_webview_ready;
  // Called once before the process ends or restarts.
  std::function<void()> cleanup;
  // Called on the main thread as soon as the event loop has ended, before the
  // exit event and its handlers run.
  std::function<void()> on_exit_begins;
};

// What a page is loaded from: a path of the built-in assets, or a URL.
struct PageUrl {
  static PageUrl asset(std::string path) { return {true, std::move(path)}; }
  static PageUrl external(std::string url) { return {false, std::move(url)}; }
  bool is_asset = true;
  std::string value;
};

// How far the window manager's frame reaches past a window's content on
// each side, title bar included (logical pixels).
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

struct WindowOptions {
  std::string label;
  PageUrl url = PageUrl::asset("index.html");
  std::string title;
  std::optional<Size> min_inner_size;
  Size inner_size{800, 600};
  std::optional<Position> position;  // the frame's corner, logical pixels; otherwise centred when `center`
  bool center = false;
  bool visible = true;
  // Places a window that shows at once, given the frame the window manager
  // will put around it: it may set inner_size, position and center. The
  // window manager is asked before the window shows, which waits for its
  // answer up to kFrameExtentsWait; without an answer the frame is the one
  // the window manager gave the shell's last window, or none.
  std::function<void(WindowOptions&, const FrameExtents&)> place;
};

inline constexpr std::chrono::milliseconds kFrameExtentsWait{300};

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// A handle of a window by label; cheap to copy. Operations on a window that
// is gone fail with "the window is gone".
class Window {
 public:
  Window(App app, std::string label);
  const std::string& label() const { return label_; }
  App app() const;
  bool exists() const;

  std::expected<std::string, std::string> title() const;
  std::expected<void, std::string> set_title(const std::string& title) const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> close() const;
  std::expected<bool, std::string> is_minimized() const;
  // The window's place of its own (physical pixels), as the window system's
  // events settled it: position, size and state are taken together once the
  // events that came with a change are handled, never read from the window
  // system apart from them. None while the window is hidden, minimised, not
  // yet placed by the window manager, maximised, full-screen or tiled, or on
  // its way back from those; it then keeps its last own place. Moved and
  // Resized events come for a shown and placed window (maximised too) when
  // that report is made.
  std::expected<std::optional<Place>, std::string> own_place() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<double, std::string> scale_factor() const;
  std::expected<Position, std::string> outer_position() const;  // physical pixels
  std::expected<Size, std::string> inner_size() const;          // physical pixels
  std::expected<std::string, std::string> url() const;
  std::expected<void, std::string> load_url(const std::string& url) const;
  // Runs a script in the page's own world; the result is ignored. While a
  // page loads, the script waits until it has loaded.
  std::expected<void, std::string> eval(const std::string& script) const;
  // Runs an async function body in the page's world and hands its awaited
  // result, as JSON, to `done` on the main thread.
  std::expected<void, std::string> call_async(const std::string& body,
                                              std::function<void(std::expected<Json, std::string>)> done) const;
  std::expected<void, std::string> on_window_event(WindowEventHandler handler) const;

 private:
  std::shared_ptr<struct AppCore> core_;
  std::string label_;
};

// The application handle: cheap to copy, usable from any thread for the
// thread-safe members.
class App {
 public:
  explicit App(std::shared_ptr<struct AppCore> core) : core_(std::move(core)) {}

  // Shared records keyed by type. Reading a type that was never registered
  // ends the program.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::move(value));
  }
  template <class T>
  T& state() const {
    return *std::any_cast<std::shared_ptr<T>>(state_any(typeid(T)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::any value = try_state_any(typeid(T));
    if (!value.has_value()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(value);
  }

  const ShellContext& context() const;
  GrantTable& grants() const;
  // The shared multi-thread async runtime; it runs until the process ends.
  asyncrt::Runtime& runtime() const;

  // Thread-safe. False once the event loop has ended.
  bool run_on_main_thread(std::function<void()> job) const;
  // The same once `delay` has passed; a job still waiting when the event
  // loop ends never runs.
  bool run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> job) const;

  // Main thread only.
  std::expected<Window, std::string> create_window(const WindowOptions& options) const;
  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const;

  // Main thread only. The one origin whose frames may ask for the microphone
  // or camera: in every frame of another origin (and in every frame before
  // this is set) the page's capture calls fail with NotAllowedError, so they
  // cannot borrow the permission the media policy gives the main page.
  // Applies to the documents loaded afterwards.
  void set_media_origin(const std::string& origin) const;

  // Thread-safe: ends the event loop with the code, once the window
  // system's events that came before are handled (within a bound); restart ends it and
  // starts the program again once the exit path has run (an AppImage
  // installation starts its AppImage file); false when the loop cannot be
  // asked to end. SIGTERM, SIGINT and SIGHUP end it the same way, with code 0.
  void exit(int code) const;
  bool restart() const;

  // The application data directory: the user's data directory joined with
  // the identifier.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // Runs the event loop; `on_event` sees every run event. Returns the exit
  // code (or does not return on a restart).
  int run(std::function<void(App&, const RunEvent&)> on_event);

  std::shared_ptr<struct AppCore> core() const { return core_; }

 private:
  bool manage_any(std::type_index type, std::any value) const;
  const std::any& state_any(std::type_index type) const;
  std::any try_state_any(std::type_index type) const;

  std::shared_ptr<struct AppCore> core_;
};

// The package kind recorded in the program by packaging ("deb", "rpm",
// "appimage"), none for a program run from its build folder.
std::optional<std::string> package_kind();

// Decides whether a page may capture the microphone or camera; gets the
// web view's page URL.
using MediaPolicy = std::function<bool(const App& app, const std::string& page_url)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    records_.emplace_back(typeid(T), std::move(value));
    return *this;
  }
  // The application's command dispatcher: true when it took the call.
  Builder& invoke_handler(std::function<bool(App&, Invoke&)> handler);
  // Runs once on the main thread when the loop is ready; an error text stops
  // the program with "Failed to setup app: " and the text.
  Builder& setup(std::function<std::expected<void, std::string>(App&)> hook);
  Builder& media_policy(MediaPolicy policy);
  // WebKit's fake microphone and camera, for tests without devices.
  Builder& mock_capture_devices(bool on);

  // Initialises the window system and sets the plug-ins up in order.
  std::expected<App, std::string> build(ShellContext context);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, std::any>> records_;
  std::function<bool(App&, Invoke&)> invoke_;
  std::function<std::expected<void, std::string>(App&)> setup_;
  MediaPolicy media_;
  bool mock_capture_ = false;
};

}  // namespace webview
