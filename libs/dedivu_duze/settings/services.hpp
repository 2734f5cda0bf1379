// Where the outside services are: the fal queue, the Telegram Bot API,
// ElevenLabs, the two language-model providers, Google's token endpoint and
// Calendar API, and the update server. Read once at start
// (`Services::from_process`) and handed down in the context; no client
// carries an address of its own, so a caller that forgets to say where a
// service is gets a request that fails instead of one to the real service.
//
// Every address is a scheme, a host and a port without a final "/", except
// the update host, which is a host (and port) alone.
#pragma once

#include <chrono>
#include <string>

namespace dedivu_duze::context {

struct Services {
  std::string fal_queue;                // the fal queue's base; requests go to "{base}/{model}"
  std::chrono::milliseconds fal_pause;  // between two polls of a waiting fal request
  std::string telegram;                 // the Bot API endpoint of both bots
  std::string elevenlabs;               // text-to-speech
  std::string anthropic;                // the guest features' language model, asked first
  std::string openai;                   // the language model they fall back to
  std::string google_oauth;             // "/token" is added
  std::string google_calendar;          // "/calendar/v3/..." is added
  std::string update_host;              // taken verbatim into "https://{host}/..."; may be empty

  // The real services, polling fal every 5 s.
  static Services real();
  // The real services, but for those the process environment points
  // elsewhere: AMBREL_FAL_QUEUE when set to valid UTF-8 (as given, even
  // empty; fal is then polled every millisecond), AMBREL_HOST when set to
  // valid UTF-8 (as given, even empty), and VIREZOV_TELEGRAM_API,
  // VIREZOV_ELEVENLABS_API, VIREZOV_ANTHROPIC_API, VIREZOV_OPENAI_API,
  // VIREZOV_GOOGLE_OAUTH and VIREZOV_GOOGLE_CALENDAR when set and not empty
  // (tests point them at fakes).
  static Services from_process();
  // For tests: every service on a port of 127.0.0.1 that nothing listens on,
  // so a test that does not point a service at its fake fails at once
  // instead of reaching the real one; fal is polled every millisecond.
  static Services nowhere();
};

}  // namespace dedivu_duze::context
