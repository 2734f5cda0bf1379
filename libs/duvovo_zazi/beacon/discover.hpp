// The LAN beacon: a DNS-SD advertisement over multicast DNS that lets nodes on
// the same network find the brain and its link port.
//
//   service type   _ambrel._tcp.local.
//   instance       the machine name with every "." replaced by "-"
//   port           the link port (SRV priority and weight 0)
//   TXT            one property, "pair" with an empty value
//
// The system's mDNS responder (mDNSResponder on macOS, avahi-daemon through its
// DNS-SD layer on Linux) probes for conflicts, answers queries and keeps the
// advertisement alive. The SRV target is the responder's own host name, whose
// addresses it publishes for every interface and keeps current.
//
// A Beacon runs a small thread of its own that hands the responder's messages
// to the DNS-SD library (some responders only make progress that way). It is
// owned by one task; destroying it stops the thread and withdraws the
// advertisement (goodbye packets are the responder's job; nothing is awaited).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace duvovo_zazi::discover {

inline constexpr std::string_view service_type = "_ambrel._tcp.local.";

// The responder is missing or refused the registration; `code` is its error.
class BeaconError : public std::runtime_error {
 public:
  explicit BeaconError(std::int32_t code);
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

// "Office.Mac" -> "Office-Mac".
std::string instance_name(std::string_view machine_name);
// instance "." service type, a backslash in the instance written as two.
std::string full_name(std::string_view instance);

class Beacon {
 public:
  // Advertises this machine under `machine_name` on `port`; throws BeaconError,
  // or platform::LibraryError when the DNS-SD library cannot be loaded.
  static Beacon start(std::string_view machine_name, std::uint16_t port);

  Beacon(Beacon&&) noexcept;
  Beacon& operator=(Beacon&&) noexcept;
  ~Beacon();

  const std::string& full_name() const { return full_name_; }

 private:
  struct Responder;
  Beacon(std::string full_name, std::unique_ptr<Responder> responder);
  std::string full_name_;
  std::unique_ptr<Responder> responder_;
};

}  // namespace duvovo_zazi::discover
