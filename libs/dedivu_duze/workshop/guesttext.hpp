// The language-model client of the guest features: a system prompt and a
// user's text, optionally with pictures, go to Anthropic's Messages API first
// and, when that gives no answer, to OpenAI's Chat Completions API. The answer
// comes back trimmed and never empty; every answer is booked in the spending
// ledger at an estimate from characters (the system prompt is not counted);
// failed attempts book nothing. Keys are read from the secret store on every
// call and travel only in headers; error texts are built from replies and
// from the HTTP client's errors, never from URLs or keys.
//
// Blocking and stateless (one HTTP client per call, 180 s for the whole
// call); safe from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"

namespace dedivu_duze::guesttext {

namespace fs = std::filesystem;

inline constexpr std::string_view anthropic_model = "claude-sonnet-5";

// A failure, with the Russian text a guest may be shown.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the call goes: the state folder (for the model of "текст.правка" and
// the ledger), the two services' origins (the context's `services`), the
// factory of the call's HTTP client, and the clock that stamps the ledger
// lines.
struct Setup {
  fs::path state;
  std::string anthropic_api;
  std::string openai_api;
  net::ClientFactory client;
  const common::Clock* clock = &common::Clock::system();
};

// The answer, or throws Error.
std::string ask(const Setup& setup, std::string_view system, std::string_view user);
// The same with pictures (the bytes of image files), shown in the given order.
std::string ask_seeing(const Setup& setup, std::string_view system, std::string_view user,
                       std::span<const std::string> pictures);

// One request each; `content` is the user message's content. Throw Error.
std::string anthropic_content(net::Client& client, std::string_view api, const std::string& key,
                              std::string_view system, const common::json::Json& content);
std::string openai_content(net::Client& client, std::string_view api, const std::string& key, std::string_view model,
                           std::string_view system, const common::json::Json& content);

// "image/png", "image/gif", "image/webp" or "image/jpeg" from the first bytes.
std::string_view media_type(std::string_view bytes);

// US dollars: 3 per million input and 15 per million output tokens, a token
// being four characters; every picture counts 1,600 input tokens.
double price(std::string_view user, std::string_view answer, std::size_t pictures = 0);

// The answer of a provider's reply (status and body), or throws Error;
// `provider` is "anthropic" or "openai".
std::string read_reply(std::string_view provider, long status, std::string_view body);

}  // namespace dedivu_duze::guesttext
