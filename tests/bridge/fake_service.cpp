/*
 * Builds a target for connection failures: binding to port 0 lets the system choose a free
 * loopback port, whose number is read before the acceptor closes.
 */
#include "fake_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bridge_test {

std::shared_ptr<const shell::ServiceTarget> unused_target() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
  auto port = acceptor.local_endpoint().port();
  acceptor.close();
  auto target = shell::make_service_target("http://127.0.0.1:" + std::to_string(port) + "/", kToken);
  return std::make_shared<const shell::ServiceTarget>(std::move(*target));
}

}  // namespace bridge_test
