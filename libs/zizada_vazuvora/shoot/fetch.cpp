#include "zizada_vazuvora/shoot/fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "common/thread.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/download.hpp"

namespace zizada_vazuvora::shoot {

namespace {

Исход one(const Среда& среда, const std::string& key, const Заказ& order) {
  Исход out;
  try {
    out.url = забрать(среда.fal, key, order.ticket, order.ticket_file);
  } catch (const dedivu_duze::fal::Error& e) {
    out.error = video::Error::fal(e);
    return out;
  }
  try {
    dedivu_duze::net::Client client = среда.client(std::chrono::seconds(120));
    video::download(client, среда.fal, out.url, order.target);
  } catch (const video::Error& e) {
    out.error = e;
  } catch (const dedivu_duze::net::Error& e) {
    out.error = video::Error::net(e.what());
  }
  return out;
}

}  // namespace

std::vector<Исход> получить(const Среда& среда, const std::string& key, const std::vector<Заказ>& batch,
                            std::size_t at_once) {
  std::vector<Исход> out(batch.size());
  std::vector<std::exception_ptr> failed(batch.size());
  std::atomic<std::size_t> next = 0;
  // Each worker takes the next request not yet taken; every slot of `out` is
  // written by one worker and read after all are joined.
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < batch.size();) {
      try {
        out[i] = one(среда, key, batch[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  const std::size_t n = std::min(std::max<std::size_t>(at_once, 1), batch.size());
  for (std::size_t k = 0; k < n; ++k) {
    try {
      workers.push_back(common::thread::start("fal-забор", work));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those started do the rest
    }
  }
  if (workers.empty()) work();
  for (auto& t : workers) t.join();
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
  return out;
}

}  // namespace zizada_vazuvora::shoot
