// Fuzz target: the two pairing messages as the pairing listener reads them.
// The input is the node's Hello, optionally followed by a NUL byte and its
// Confirm (without one, the same text is read as both). A message that reads
// is written and read back as the same message; one that does not is refused
// with a positioned error. The Hello then goes to a fresh host, which answers
// or refuses it as malformed, and the Confirm to that host, which never takes
// it without the right tag.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "duvovo_zazi/pair.hpp"
#include "fuzz_check.hpp"

namespace {

namespace pair = duvovo_zazi::pair;
namespace json = common::json;

template <class Message>
std::optional<Message> read(std::string_view text) {
  std::optional<Message> m;
  try {
    m = Message::parse(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, text);
    return std::nullopt;
  }
  // Written compactly as on the wire and pretty, it reads back the same.
  for (const auto& again : {json::compact(m->to_json()), json::pretty(m->to_json())}) {
    Message back = Message::parse(again);
    fuzz::check(json::compact(back.to_json()) == json::compact(m->to_json()), "a message does not read back");
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(fuzz::text(data, size));
  std::string_view hello_text = parts[0];
  std::string_view confirm_text = parts.size() > 1 ? parts[1] : parts[0];

  auto hello = read<pair::Hello>(hello_text);
  auto confirm = read<pair::Confirm>(confirm_text);
  if (confirm) {
    fuzz::check(pair::Device::from_json(json::parse(json::compact(confirm->device.to_json()))) == confirm->device,
                "a device does not read back");
  }

  auto now = std::chrono::steady_clock::now();
  auto host = pair::Host::open(pair::Device{"brain", {}, pair::Role::Brain}, now);
  bool greeted = false;
  if (hello) {
    try {
      auto [mine, tag] = host.greet(*hello, now);
      greeted = true;
      fuzz::check(hello->spake.size() == 33 && hello->spake[0] == 'B', "a message that is no side B was taken");
      fuzz::check(mine.spake.size() == 33 && mine.spake[0] == 'A', "the brain's message is not side A");
    } catch (const pair::PairError& e) {
      fuzz::check(e.kind() == pair::PairError::Kind::Malformed, "a Hello refused for another reason");
    }
    fuzz::check(host.attempts_left() == pair::attempt_limit - 1, "a Hello did not spend one attempt");
  }
  if (confirm) {
    try {
      (void)host.accept(*confirm, now);
      fuzz::fault("a Confirm without the code's tag was accepted");
    } catch (const pair::PairError& e) {
      using K = pair::PairError::Kind;
      if (!greeted) fuzz::check(e.kind() == K::OutOfOrder, "a Confirm before any Hello not refused as out of order");
      else if (confirm->device.role != pair::Role::Node)
        fuzz::check(e.kind() == K::WrongRole, "a brain's Confirm not refused for its role");
      else fuzz::check(e.kind() == K::BadCode, "a wrong tag not refused as a bad code");
    }
  }
  return 0;
}
