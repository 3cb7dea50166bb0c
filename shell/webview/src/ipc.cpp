// Commands from pages. Each frame gets window.__lumareth_ipc__.invoke(name,
// args), and callback(fn) / forget(id) for the functions that event listeners
// name by number. The page's call crosses, as a DOM event, into a script world of our
// own that the page cannot reach; that world adds the frame's origin as
// WebKit knows it (self.origin) and posts the call to a message handler with
// reply. Each web view has its own content manager, so a message knows its
// window. Every call passes the access check before its arguments are read.
//
// document.open() erases the document's event listeners in both worlds; a
// mutation observer (which it keeps) sees the document emptied and adds them
// again, and a call waits one microtask so that this happens first.

#include "core.h"
#include "webview/text.h"

namespace webview {

void Invoke::Reply::answer(bool ok, std::string text) {
  if (answered.exchange(true)) return;
  auto finish = [reply = reply, context = context, ok, text = std::move(text)] {
    if (ok) {
      g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  auto owner = core.lock();
  if (owner && owner->on_main_thread()) {
    finish();
  } else if (!owner || !App(owner).run_on_main_thread(finish)) {
    // The loop is gone; the page is gone with it.
  }
  reply = nullptr;
  context = nullptr;
}

Invoke::Reply::~Reply() {
  if (reply) answer(false, "the command was dropped");
}

namespace {

constexpr const char* kWorld = "lumareth-bridge";
constexpr const char* kHandler = "lumareth_ipc";

// The page's side: pending promises keyed by call id, and the callbacks that
// event listeners name by their number.
constexpr const char* kPageScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__lumareth_ipc__')) return;
  const pending = new Map();
  let next = 1;
  const callbacks = new Map();
  let nextCallback = 1;
  const onReply = (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) {
      let value;
      try { value = JSON.parse(reply.value); } catch (e) { waiter.reject('the reply is not JSON'); return; }
      waiter.resolve(value);
    } else {
      waiter.reject(reply.value);
    }
  };
  const onDelivery = (event) => {
    if (typeof event.detail !== 'string') return;
    let delivery;
    try { delivery = JSON.parse(event.detail); } catch (e) { return; }
    const callback = callbacks.get(delivery.handler);
    if (typeof callback !== 'function') return;
    try {
      callback({ event: delivery.event, id: delivery.id, payload: delivery.payload });
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  };
  const listen = () => {
    document.addEventListener('lumareth-ipc-reply', onReply);
    document.addEventListener('lumareth-ipc-delivery', onDelivery);
  };
  listen();
  new MutationObserver(listen).observe(document, { childList: true });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify(args === undefined ? null : args); } catch (e) { reject(String(e)); return; }
    if (text === undefined) text = 'null';
    const id = next++;
    pending.set(id, { resolve, reject });
    listen();
    const detail = JSON.stringify({ id, name: String(name), args: text });
    queueMicrotask(() => document.dispatchEvent(new CustomEvent('lumareth-ipc-call', { detail })));
  });
  const callback = (fn) => {
    if (typeof fn !== 'function') throw new TypeError('a callback must be a function');
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  };
  const forget = (id) => { callbacks.delete(id); };
  Object.defineProperty(window, '__lumareth_ipc__', {
    value: Object.freeze({ invoke, callback, forget }), writable: false, configurable: false, enumerable: false });
})();)JS";

// Our world's side: adds the frame's origin and the document's id and
// forwards to the handler. Once the document listens for events it keeps one
// pull open, whose reply brings its deliveries.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.lumareth_ipc;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const frame = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const answer = (id, ok, value) => document.dispatchEvent(new CustomEvent('lumareth-ipc-reply',
    { detail: JSON.stringify({ id, ok, value }) }));
  let pulling = false;
  const pull = () => {
    pulling = true;
    handler.postMessage(JSON.stringify({ frame, pull: true })).then((reply) => {
      let batch = [];
      try { batch = JSON.parse(String(reply)); } catch (e) {}
      if (Array.isArray(batch)) {
        for (const delivery of batch)
          document.dispatchEvent(new CustomEvent('lumareth-ipc-delivery', { detail: JSON.stringify(delivery) }));
      }
      pull();
    }, () => { pulling = false; });
  };
  const listensForEvents = (name) => name === 'plugin:event|listen' || name === 'plugin:app|register_listener';
  const onCall = (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (typeof call !== 'object' || call === null) return;
    const name = String(call.name);
    const message = JSON.stringify({ origin: String(self.origin), href: String(location.href), frame,
      name, args: String(call.args) });
    handler.postMessage(message).then(
      (reply) => {
        answer(call.id, true, String(reply));
        if (!pulling && listensForEvents(name)) pull();
      },
      (error) => answer(call.id, false,
        typeof error === 'string' ? error : String(error && error.message !== undefined ? error.message : error)));
  };
  const listen = () => document.addEventListener('lumareth-ipc-call', onCall);
  listen();
  new MutationObserver(listen).observe(document, { childList: true });
})();)JS";

// Page world, every frame, at document start: a frame of another origin than
// the media origin (or any frame before there is one) cannot ask for capture.
// The methods are locked before any page script runs.
constexpr const char* kMediaGuardScript = R"JS((() => {
  if (self.origin === %ORIGIN%) return;
  const refused = () => new DOMException('Only the service may use the microphone or camera.', 'NotAllowedError');
  const refuse = () => Promise.reject(refused());
  const legacy = (constraints, ok, fail) => { if (typeof fail === 'function') fail(refused()); };
  const lock = (object, name, value) => {
    if (object && name in object) Object.defineProperty(object, name, { value, writable: false, configurable: false });
  };
  lock(self.MediaDevices && MediaDevices.prototype, 'getUserMedia', refuse);
  lock(self.MediaDevices && MediaDevices.prototype, 'getDisplayMedia', refuse);
  lock(Navigator.prototype, 'getUserMedia', legacy);
  lock(Navigator.prototype, 'webkitGetUserMedia', legacy);
  if (navigator.mediaDevices) Object.preventExtensions(navigator.mediaDevices);
})();)JS";

// A command call, or a listening document's pull.
struct Message {
  std::string frame;
  bool pull = false;
  std::string origin, href, name, args;
};

std::optional<std::string> string_member(const Json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<Message> read_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  g_autofree char* text = jsc_value_to_string(value);
  Json json = Json::parse(text ? text : "", nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Message m;
  auto frame = string_member(json, "frame");
  if (!frame) return std::nullopt;
  m.frame = std::move(*frame);
  if (auto pull = json.find("pull"); pull != json.end()) {
    m.pull = pull->is_boolean() && pull->get<bool>();
    return m.pull ? std::optional(std::move(m)) : std::nullopt;
  }
  for (auto [field, key] : {std::pair{&m.origin, "origin"}, {&m.href, "href"}, {&m.name, "name"}, {&m.args, "args"}}) {
    auto member = string_member(json, key);
    if (!member) return std::nullopt;
    *field = std::move(*member);
  }
  return m;
}

std::shared_ptr<Invoke::Reply> keep_reply(const std::shared_ptr<AppCore>& core, JSCValue* value,
                                          WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Invoke::Reply>();
  state->core = core;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  return state;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto core = signal->core.lock();
  auto message = read_message(value);
  if (!core || !core->find(*signal) || !message) {
    webkit_script_message_reply_return_error_message(reply, "malformed command call");
    return TRUE;
  }
  if (message->pull) {
    core->events.pull({signal->label, message->frame}, keep_reply(core, value, reply));
    return TRUE;
  }
  auto page = page_context_of(message->origin, message->href);
  // The web view has the window's label.
  if (!page || !core->context.grants.may_call(message->name, signal->label, signal->label, *page)) {
    webkit_script_message_reply_return_error_message(reply, refusal_text(message->name).c_str());
    return TRUE;
  }
  App app(core);
  Invoke call(message->name, std::move(message->args), signal->label, std::move(*page), keep_reply(core, value, reply),
              std::move(message->frame));
  if (invoke_builtin(app, call)) return TRUE;
  if (core->invoke && core->invoke(app, call)) return TRUE;
  call.reject(cat("command ", call.command(), " not found"));
  return TRUE;
}

}  // namespace

Invoke::Invoke(std::string command, std::string args_text, std::string window_label, PageContext page,
               std::shared_ptr<Reply> reply, std::string frame)
    : command_(std::move(command)),
      args_text_(std::move(args_text)),
      window_label_(std::move(window_label)),
      frame_(std::move(frame)),
      page_(std::move(page)),
      reply_(std::move(reply)) {}

std::expected<Json, std::string> Invoke::args() const {
  Json json = Json::parse(args_text_, nullptr, false);
  if (json.is_discarded()) return std::unexpected(cat("invalid args for command ", command_, ": not JSON"));
  return json;
}

void Invoke::resolve(const Json& value) const {
  if (reply_) reply_->answer(true, value.dump());
}
void Invoke::resolve_json_text(std::string json_text) const {
  if (reply_) reply_->answer(true, std::move(json_text));
}
void Invoke::reject(const std::string& text) const {
  if (reply_) reply_->answer(false, text);
}

void install_ipc(AppCore&, WindowRecord& record) {
  WebKitUserContentManager* content = record.content;
  g_autoptr(WebKitUserScript) page =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  g_autoptr(WebKitUserScript) bridge =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  g_signal_connect(content, "script-message-with-reply-received::lumareth_ipc", G_CALLBACK(on_message),
                   record.signal_data);
}

void install_media_guard(AppCore& core, WindowRecord& record) {
  if (record.media_guard) webkit_user_content_manager_remove_script(record.content, record.media_guard);
  std::string script = kMediaGuardScript;
  std::string origin = Json(core.media_origin.value_or("")).dump();
  script.replace(script.find("%ORIGIN%"), 8, core.media_origin ? origin : "undefined");
  g_clear_pointer(&record.media_guard, webkit_user_script_unref);
  record.media_guard = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(record.content, record.media_guard);
}

}  // namespace webview
