#include "duvovo_zazi/beacon/discover.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/thread.hpp"
#include "platform/dns_sd.hpp"

namespace duvovo_zazi::discover {

namespace dns_sd = platform::dns_sd;

namespace {

// Avahi's DNS-SD layer writes a three-line warning to standard error at the
// first call unless this variable is set. It is set while the program loads,
// before any thread can read the environment.
[[maybe_unused]] const bool quiet_compat_layer = [] {
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  return true;
}();

// One TXT property: "pair" with an empty value (present, value of length 0).
constexpr unsigned char kTxt[] = {5, 'p', 'a', 'i', 'r', '='};

void ignore_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*, void*) {}

}  // namespace

BeaconError::BeaconError(std::int32_t code)
    : std::runtime_error(fmt::format("не удалось объявить мозг в локальной сети: ошибка DNS-SD {}", code)),
      code_(code) {}

std::string instance_name(std::string_view machine_name) {
  std::string out(machine_name);
  for (char& c : out)
    if (c == '.') c = '-';
  return out;
}

std::string full_name(std::string_view instance) {
  std::string out;
  for (char c : instance) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "." + std::string(service_type);
}

// The registration and the thread that feeds the DNS-SD library its replies.
struct Beacon::Responder {
  DNSServiceRef ref = nullptr;
  common::io::Pipe stop;  // a byte on the pipe ends the thread
  std::thread thread;

  ~Responder() {
    if (thread.joinable()) {
      common::io::write_all(stop.write.get(), std::string_view("", 1));
      thread.join();
    }
    if (ref != nullptr) dns_sd::DNSServiceRefDeallocate(ref);
  }

  void run() {
    pollfd fds[2] = {{dns_sd::DNSServiceRefSockFD(ref), POLLIN, 0}, {stop.read.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0 && dns_sd::DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) return;
    }
  }
};

Beacon::Beacon(std::string full_name, std::unique_ptr<Responder> responder)
    : full_name_(std::move(full_name)), responder_(std::move(responder)) {}
Beacon::Beacon(Beacon&&) noexcept = default;
Beacon& Beacon::operator=(Beacon&&) noexcept = default;
Beacon::~Beacon() = default;

Beacon Beacon::start(std::string_view machine_name, std::uint16_t port) {
  std::string instance = instance_name(machine_name);
  auto responder = std::make_unique<Responder>();
  // No host name of our own: the DNS-SD interface cannot publish address
  // records for one everywhere, and a target without addresses does not
  // resolve. The responder's host name carries the machine's addresses.
  DNSServiceErrorType err = dns_sd::DNSServiceRegister(&responder->ref, 0, kDNSServiceInterfaceIndexAny,
                                                       instance.c_str(), "_ambrel._tcp", "local.", nullptr, htons(port),
                                                       sizeof kTxt, kTxt, ignore_reply, nullptr);
  if (err != kDNSServiceErr_NoError) {
    responder->ref = nullptr;  // not allocated on failure
    throw BeaconError(err);
  }
  try {
    responder->stop = common::io::pipe();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot make a pipe");
  }
  responder->thread = common::thread::start("beacon", [r = responder.get()] { r->run(); });
  return Beacon(discover::full_name(instance), std::move(responder));
}

}  // namespace duvovo_zazi::discover
