#include "dedivu_duze/settings/services.hpp"

#include <optional>
#include <utility>

#include "common/unicode.hpp"
#include "platform/env.hpp"

namespace dedivu_duze::context {

using namespace std::chrono_literals;

namespace {

std::optional<std::string> utf8_env(const char* name) {
  auto v = platform::env(name);
  if (!v || !common::unicode::valid(*v)) return std::nullopt;
  return v;
}

void take_nonempty(std::string& address, const char* name) {
  if (auto v = platform::env_nonempty(name)) address = std::move(*v);
}

}  // namespace

Services Services::real() {
  return Services{
      .fal_queue = "https://queue.fal.run",
      .fal_pause = 5000ms,
      .telegram = "https://api.telegram.org",
      .elevenlabs = "https://api.elevenlabs.io",
      .anthropic = "https://api.anthropic.com",
      .openai = "https://api.openai.com",
      .google_oauth = "https://oauth2.googleapis.com",
      .google_calendar = "https://www.googleapis.com",
      // A deployment setting: this name is a placeholder, and a build for
      // users sets the real host here.
      .update_host = "updates.ambrel.example",
  };
}

Services Services::from_process() {
  Services s = real();
  if (auto queue = utf8_env("AMBREL_FAL_QUEUE")) {
    s.fal_queue = std::move(*queue);
    s.fal_pause = 1ms;
  }
  if (auto host = utf8_env("AMBREL_HOST")) s.update_host = std::move(*host);
  take_nonempty(s.telegram, "VIREZOV_TELEGRAM_API");
  take_nonempty(s.elevenlabs, "VIREZOV_ELEVENLABS_API");
  take_nonempty(s.anthropic, "VIREZOV_ANTHROPIC_API");
  take_nonempty(s.openai, "VIREZOV_OPENAI_API");
  take_nonempty(s.google_oauth, "VIREZOV_GOOGLE_OAUTH");
  take_nonempty(s.google_calendar, "VIREZOV_GOOGLE_CALENDAR");
  return s;
}

Services Services::nowhere() {
  // Port 9 lies below 1024, where no test's fake can listen, and no service
  // of the system uses it: a connection is refused at once.
  const std::string nobody = "http://127.0.0.1:9";
  return Services{
      .fal_queue = nobody,
      .fal_pause = 1ms,
      .telegram = nobody,
      .elevenlabs = nobody,
      .anthropic = nobody,
      .openai = nobody,
      .google_oauth = nobody,
      .google_calendar = nobody,
      .update_host = "127.0.0.1:9",
  };
}

}  // namespace dedivu_duze::context
