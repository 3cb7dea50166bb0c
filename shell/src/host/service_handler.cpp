/*
 * Connects the remote-screens host to the local service: a screen's request goes to
 * forward_screen_request and a stream it opens goes to bridge_screen, both with the same shared
 * target. The class is private to these lines, and callers get it from make_service_handler as a
 * plain AppHandler.
 */
#include "host/service_handler.h"

#include "remote/forward_request.h"
#include "remote/screen_bridge.h"

namespace shell {

namespace {

class ServiceHandler final : public relaykit::AppHandler {
 public:
  explicit ServiceHandler(std::shared_ptr<const ServiceTarget> target) : target_(std::move(target)) {}

  asyncrt::Task<relaykit::AnsweredRequest> request(relaykit::RemoteScreen screen, relaykit::ScreenRequest request,
                                                   relaykit::HeaderList headers) override {
    // target_ is passed without a move so that it stays set for later calls; the other arguments
    // belong to this call and are moved on.
    return forward_screen_request(target_, std::move(screen), std::move(request), std::move(headers));
  }

  asyncrt::Task<relaykit::OpenedStream> open_stream(relaykit::RemoteScreen screen, std::string path,
                                                    relaykit::StreamAccounts accounts) override {
    return bridge_screen(target_, std::move(screen), std::move(path), std::move(accounts));
  }

 private:
  std::shared_ptr<const ServiceTarget> target_;
};

}  // namespace

std::shared_ptr<relaykit::AppHandler> make_service_handler(std::shared_ptr<const ServiceTarget> target) {
  return std::make_shared<ServiceHandler>(std::move(target));
}

}  // namespace shell
