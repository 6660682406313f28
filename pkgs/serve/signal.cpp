// clang-format off
#include <utility>  // before the Asio and Beast headers (GCC 12 + Boost 1.74)
// clang-format on

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "pkgs/serve/serve.h"

namespace serve {

struct QuitSignal::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
};

QuitSignal::QuitSignal() : impl_(std::make_unique<Impl>()) {}
QuitSignal::~QuitSignal() = default;

int QuitSignal::Wait() {
  int received = 0;
  impl_->signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (!ec) received = number;
  });
  impl_->io.restart();
  impl_->io.run();
  return received;
}

}  // namespace serve
