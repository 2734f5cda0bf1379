// Fuzz target: the Bot API's replies to getFile and to the sends. The input's
// first two bytes pick the reply's status (100 to 599), the rest is its body.
// A getFile reply gives a path or one of its two refusals; a path that passes
// the check of the download address has no empty, "." or ".." segment. A send
// counts as done only for a JSON object whose "ok" is true; otherwise its
// refusal names the status and is UTF-8, since it is told to the guest.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/telegram/bot_api.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace telegram = dedivu_duze::telegram;
  if (size < 2) return 0;
  const long status = 100 + ((data[0] << 8) | data[1]) % 500;
  std::string_view body = fuzz::text(data + 2, size - 2);

  try {
    std::string path = telegram::file_path_of(body);
    if (telegram::file_path_ok(path))
      for (std::string_view segment : fuzz::split(path, '/'))
        fuzz::check(!segment.empty() && segment != "." && segment != "..", "a path leaves the bot's file folder");
  } catch (const telegram::Error& e) {
    std::string_view what = e.what();
    fuzz::check(what == "телеграм ответил на getFile не JSON" || what == "телеграм не отдал путь к файлу",
                "a getFile refusal of another text");
  }

  auto refusal = telegram::send_refusal(status, body);
  if (!refusal) {
    auto reply = common::json::from_outside(body);
    fuzz::check(reply.is_object() && reply.value("ok", common::json::Json(false)) == common::json::Json(true),
                "a send counted as done without \"ok\": true");
    return 0;
  }
  fuzz::check(refusal->starts_with("телеграм ответил " + std::to_string(status)), "a refusal without its status");
  fuzz::check(common::unicode::valid(*refusal), "a refusal that is not UTF-8");
  return 0;
}
