// The service area's start-up steps: the built-in manifests, the HTTP agent,
// the Settings, the Service with its sweep thread, and the status listener.
#include <cstdio>
#include <cstdlib>

#include "download/data_root.h"
#include "download/ranged_fetcher.h"
#include "models/builtin_manifests.h"
#include "qx-speech/protocol.h"
#include "qx-speech/reply_records.h"
#include "qx-speech/startup.h"
#include "service/engine_library_loader.h"
#include "service/service.h"

namespace speech {
namespace {

// A manifest that cannot be read ends the process with status 1, after its name and the error go
// to stderr; the caller therefore goes on only with a readable one.
Manifest builtin_or_exit(std::string_view text, const char* name) {
  auto manifest = read_manifest(text);
  if (!manifest) {
    std::fprintf(stderr, "%s: %s\n", name, manifest.error().c_str());
    std::exit(1);
  }
  return std::move(*manifest);
}

}  // namespace

std::shared_ptr<Service> build_service(const Options& options) {
  Settings settings;
  settings.root = options.root;
  settings.manifest = builtin_or_exit(builtin_manifest_text(), "the built-in model set manifest");
  settings.fetcher = make_http_fetcher();
  settings.base_url = options.base_url;
  settings.previous = builtin_or_exit(builtin_previous_manifest_text(), "the built-in previous model set manifest");
  // Both manifests have been set above, which makes the dereference of `previous` valid; the names
  // must be taken before the settings are moved away.
  remove_stale_record_temporaries(settings.root, {settings.manifest.set, settings.previous->set});
  auto loader = make_engine_library_loader(settings.recording_limit);
  // Copied out now because the settings are moved into the Service next, while the sweep thread
  // still needs the interval.
  auto interval = settings.sweep_interval;
  auto service = Service::make(std::move(settings), std::move(loader));
  start_sweep_thread(service, interval);
  return service;
}

void register_status_listener(const std::shared_ptr<Server>& server) {
  // A strong reference in the listener could keep the server alive through its own service.
  std::weak_ptr<Server> weak = server;
  server->service->add_listener([weak](const Status& status) {
    // The locked pointer keeps the server alive until the line is sent; once the server has gone,
    // the status is dropped.
    if (auto alive = weak.lock()) alive->send_line(status_event(status_json(status)));
  });
}

}  // namespace speech
