// Starting the remote-screens host once the local service is ready.
#include <filesystem>
#include <utility>

#include "host/computer_name.h"
#include "host/computer_name_watch.h"
#include "host/file_store.h"
#include "host/host_events_watch.h"
#include "host/remote_host.h"
#include "host/service_handler.h"

namespace shell {

namespace {

constexpr std::string_view kTicketPath = "/_shell/ticket";

// The settings are in mixed units: pairing_ttl is 300 seconds, while decision_ttl_max_ms is
// 600,000 milliseconds, or ten minutes.
relaykit::HostConfig host_config(const RemoteStart& start, const TicketSource& ticket, std::string name) {
  relaykit::HostConfig config;
  config.relay = start.relay;
  config.product = "lumareth";
  config.name = std::move(name);
  config.platform = "linux";
  config.pairing_ttl = std::chrono::seconds(300);
  config.decision_ttl_max_ms = 600'000;
  config.log_limit = 1000;
  config.pending_pairings_max = 20;
  config.screens_may_list = true;
  config.screens_may_remove = true;
  config.push_events = true;
  config.start_disabled = true;
  config.ticket = std::make_shared<ShellTicketProvider>(ticket);
  config.store = std::make_shared<relaykit::FileStore>(std::filesystem::path(start.data_dir) / "remote");
  config.app = make_service_handler(start.target);
  config.on_pairing_request = start.on_pairing_request;
  // Runs last, so the caller's hook sees the finished configuration and can replace any value set
  // above, the store and the handler included. An empty hook is skipped.
  if (start.adjust_config) start.adjust_config(config);
  return config;
}

}  // namespace

std::string ticket_url_for(std::string_view service_url) {
  std::string_view base = service_url.substr(0, service_url.find_first_of("?#"));
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(kTicketPath);
}

std::expected<std::shared_ptr<Remote>, relaykit::StoreError> start_remote_host(const RemoteStart& start,
                                                                               asyncrt::Executor executor) {
  TicketSource ticket{.ticket_url = ticket_url_for(start.service_url),
                      .shell_token = start.shell_token,
                      .client = make_ticket_client(),
                      .account = std::make_shared<SharedAccount>()};
  auto host = relaykit::start_relay_host(host_config(start, ticket, computer_name()), executor);
  // A store error leaves here before any watcher is spawned, so there is nothing to undo.
  if (!host) return std::unexpected(std::move(host.error()));

  auto changes = new_change_counter();
  // Both subscriptions are made here rather than inside the task, so they exist before the watcher
  // first runs and do not depend on when the executor gets to it.
  auto events = relaykit::subscribe_host_events(**host);
  auto name_changes = relaykit::subscribe_name_changes(**host);
  // The watchers get weak references, so they do not keep the host alive. Both share one counter
  // with the returned Remote, which holds the host itself.
  asyncrt::spawn(executor, watch_host_events(start.notifier, std::move(events), std::move(name_changes),
                                             (*host)->weak(), changes));
  asyncrt::spawn(executor, watch_computer_name(ComputerNameWatch{}, (*host)->weak(), changes));
  return std::make_shared<Remote>(Remote{.ticket = std::move(ticket), .host = *host, .changes = changes});
}

}  // namespace shell
