#include "common/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/blocking.hpp"
#include "common/out.hpp"
#include "common/thread.hpp"

namespace common {

namespace asio = boost::asio;

namespace {

void serve(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      out::err("a task failed: {}", e.what());
    } catch (...) {
      out::err("a task failed");
    }
  }
}

}  // namespace

void block_on(asio::awaitable<void> body, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(threads));  // epoll and eventfd descriptors
  } catch (const std::exception& e) {
    throw RuntimeBuildError(e.what());
  }
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(*io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io->stop();
  });

  std::vector<std::thread> workers;
  try {
    workers.reserve(threads - 1);
    for (unsigned k = 1; k < threads; ++k) workers.push_back(thread::start("io", [&] { serve(*io); }));
  } catch (const std::system_error& e) {
    io->stop();
    for (auto& t : workers) t.join();
    throw RuntimeBuildError(e.what());
  }
  serve(*io);
  for (auto& t : workers) t.join();
  // Work on the blocking pool may still post its completion to the io_context:
  // let it return before the io_context and the abandoned tasks are destroyed.
  wait_blocking();
  io.reset();
  if (failure) std::rethrow_exception(failure);
  // The io_context ran out of work while the body still waited for something
  // that nothing will ever complete: never report that as success.
  if (!finished) throw std::runtime_error("the main task stopped without finishing");
}

}  // namespace common
