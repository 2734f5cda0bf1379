// The one interface through which the daemon talks to the agent runtime, the
// reply it gives and the error every runtime client reports.
//
// Thread safety: a Brain is shared between threads; every operation may be
// called from any thread. Calls block their thread (run them on blocking
// workers, never on an I/O thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ambrel_brain/models.hpp"
#include "ambrel_brain/session.hpp"

namespace ambrel_brain {

// Token counts the runtime reports for one answer; all zero when it reports none.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  bool operator==(const Usage&) const = default;
};

struct Reply {
  std::string text;                  // trimmed, never empty
  std::optional<std::string> model;  // "provider/model" when the runtime names the provider
  std::uint64_t latency_ms = 0;      // from the start of the call to the parsed answer
  Usage usage;
};

// The error of every brain operation; what() is the text shown to people.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    NoAnswer,      // the runtime was not reachable or the connection broke
    Refused,       // the runtime refused, or answered something unreadable
    Timeout,       // no final answer in time
    NoLocalModel,  // the router chose the local tier and there is none
  };

  static Error no_answer(std::string detail);
  static Error refused(std::string detail);
  static Error timeout(std::uint64_t seconds);
  static Error no_local_model(std::string reason);

  Kind kind() const { return kind_; }
  // The carried text (empty for Timeout) and seconds (0 unless Timeout).
  const std::string& detail() const { return detail_; }
  std::uint64_t seconds() const { return seconds_; }

 private:
  Error(Kind kind, std::string detail, std::uint64_t seconds, const std::string& display);
  Kind kind_;
  std::string detail_;
  std::uint64_t seconds_;
};

class Brain {
 public:
  // Receives each piece of a streamed answer, in arrival order, on the calling
  // thread, before `stream` returns.
  using OnDelta = std::function<void(std::string_view)>;

  virtual ~Brain() = default;
  // True when the runtime answers its health check.
  virtual bool is_ready() = 0;
  // Both throw Error (and only Error) on failure. A client that cannot stream
  // never calls `on_delta`.
  virtual Reply send(const session::SessionKey& key, std::string_view message, const models::Model& model) = 0;
  virtual Reply stream(const session::SessionKey& key, std::string_view message, const models::Model& model,
                       const OnDelta& on_delta) = 0;
  // "OpenVrisk".
  virtual std::string_view name() const = 0;
};

}  // namespace ambrel_brain
