// Submits one request to the fal queue at BASE with the state folder STATE, as
// any process of the system does (reservation, pending record, ticket, ledger
// line), and prints the ticket's request id. A failure is printed as
// "ошибка: {text}" with exit status 2.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fal_submitter STATE BASE NOTE\n");
    return 64;
  }
  namespace fal = dedivu_duze::fal;
  const std::filesystem::path state = argv[1];
  fal::Queue q;
  q.state = state;
  q.base = argv[2];
  q.pause = std::chrono::milliseconds(1);
  q.client = dedivu_duze::net::Http{std::nullopt, state / "ambrel.json"}.factory();
  try {
    auto t = fal::post_priced(q, "k-1", "fal-ai/flux/dev", common::json::Json{{"prompt", argv[3]}},
                              dedivu_duze::spend::Source::Images, argv[3], 0.25);
    std::printf("%s\n", t.request_id.c_str());
  } catch (const fal::Error& e) {
    std::printf("ошибка: %s\n", e.what());
    return 2;
  }
  return 0;
}
