// Text-to-speech on ElevenLabs: one line of text to MP3 bytes, checked to be
// audio and booked in the ledger ("elevenlabs", "eleven_multilingual_v2",
// "озвучка", 0.10 USD per 1000 characters). Blocks its caller for one HTTP
// exchange (at most 120 s); safe from any thread.
//
// A call is paid once the service has the request, so it is made as a fal
// submission is (fal.hpp): under the reservation (ceiling.hpp; no task
// ceiling applies), with a pending record in the fal tickets folder written
// before the POST and removed once the call is booked. A process that ends
// while the request is out leaves the record, which the next `fal::settle`
// (the `queue` command, a reel's run) books as "unknown". A refusal (a status
// outside 2xx) or a request that surely never left books nothing; any other
// failure after the POST (a time-out, a reset, a 2xx reply that is no audio)
// is booked "unknown" at once. The audio is handed to the caller's `keep`
// before the call is booked, so that a process ending in between leaves the
// audio kept and the call booked by the record, never a booking without the
// audio that a later run would pay for again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace dedivu_duze::voice {

inline constexpr std::string_view default_voice = "21m00Tcm4TlvDq8ikWAM";
inline constexpr std::string_view model = "eleven_multilingual_v2";

class Error : public std::runtime_error {
 public:
  enum class Kind { NoKey, Net, Status, Empty, NotAudio, Local };
  Error(Kind kind, std::string text, std::uint16_t status = 0)
      : std::runtime_error(std::move(text)), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }

 private:
  Kind kind_;
  std::uint16_t status_;
};

// Characters (Unicode scalar values) ÷ 1000 × 0.10 US dollars.
double price(std::string_view text);

// Whether the bytes start as MP3 does: an ID3 tag or an MPEG frame sync.
bool audio(std::string_view bytes);

// What the caller does with the audio before its call is booked (write it to
// its files); an exception it throws comes out of `say`, the call booked.
using Keep = std::function<void(const std::string& audio)>;

// The spoken text as MP3, with the ElevenLabs key of the secret store of
// `state`, asked for by a client of `client`, booked in the ledger of `state`
// at the time of `clock`. A blank `voice` is the default voice; `api` is the
// service's origin (the context's `services.elevenlabs`). Local: the
// reservation could not be taken or the pending record not written; nothing
// was sent.
std::string say(const std::filesystem::path& state, const common::Clock& clock, const net::ClientFactory& client,
                std::string_view text, std::string_view voice, spend::Source source, std::string_view api,
                const Keep& keep = {});

}  // namespace dedivu_duze::voice
