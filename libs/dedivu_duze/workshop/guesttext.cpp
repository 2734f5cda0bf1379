/*
 * Sends one question to a language model, trying Anthropic's Messages API first and OpenAI's Chat
 * Completions API second, and returns the first trimmed non-empty answer. ask and ask_seeing shape
 * the user content for each provider into a Call. run then looks up each key, posts through post,
 * reads the reply with read_reply and books a successful answer in the spending ledger at price's
 * estimate. Each failure's text is kept, so the final error lists the attempts in order.
 */
#include "dedivu_duze/workshop/guesttext.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/reason_phrase.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace dedivu_duze::guesttext {

namespace {

using common::json::Json;

// A missing key and a failing store both yield nullopt, so run simply skips that provider.
std::optional<std::string> key(const fs::path& state, std::string_view name) {
  try {
    return secrets::get(state, name);
  } catch (const std::exception&) {
    return std::nullopt;  // a store that fails counts as a key not set, unreported
  }
}

// 500 gives "500 Internal Server Error"; 529, which has no standard phrase, gives just "529".
std::string status_text(long status) {
  std::string_view phrase = net::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// The replace handler turns invalid UTF-8 in the texts into replacement characters instead of
// making dump throw. Only net::Error is turned into guesttext::Error; anything else propagates.
net::Response post(net::Client& client, std::string url, const Json& body, net::Headers headers) {
  headers.emplace_back("content-type", "application/json");
  try {
    return client.post(url, body.dump(-1, ' ', false, Json::error_handler_t::replace), std::move(headers));
  } catch (const net::Error& e) {
    throw Error(std::string(e.reason()));  // the reason alone: the request line would name the URL
  }
}

// What one call sends and how its answer is booked.
struct Call {
  Json anthropic;  // the user message's content for each provider
  Json openai;
  spend::Source source;
  std::string_view note;
  std::string_view no_key;
  std::size_t pictures;
};

std::string run(const Setup& setup, std::string_view system, std::string_view user, const Call& call) {
  std::optional<net::Client> client;
  try {
    // One client, limited to 180 seconds, serves both attempts.
    client.emplace(setup.client(std::chrono::seconds(180)));
  } catch (const net::Error& e) {
    throw Error(std::string(e.reason()));
  }
  const spend::Ledger ledger{spend::path(setup.state), *setup.clock};
  std::vector<std::string> errors;
  // Anthropic comes first. Only an answer that came back is booked; a failure records its text and
  // falls through to OpenAI.
  if (auto k = key(setup.state, "ANTHROPIC_API_KEY")) {
    try {
      std::string answer = anthropic_content(*client, setup.anthropic_api, *k, system, call.anthropic);
      spend::spent(ledger, call.source, "anthropic", anthropic_model, call.note, price(user, answer, call.pictures));
      return answer;
    } catch (const Error& e) {
      errors.emplace_back(e.what());
    }
  }
  if (auto k = key(setup.state, "OPENAI_API_KEY")) {
    // The OpenAI model is read from the "текст.правка" setting only when this key exists.
    std::string model = models::name(setup.state, "текст.правка");
    try {
      std::string answer = openai_content(*client, setup.openai_api, *k, model, system, call.openai);
      spend::spent(ledger, call.source, "openai", model, call.note, price(user, answer, call.pictures));
      return answer;
    } catch (const Error& e) {
      errors.emplace_back(e.what());
    }
  }
  // An empty error list means no key was set at all. Otherwise the errors are joined in provider
  // order, e.g. "anthropic вернул пустой ответ; openai: ответ не в формате JSON".
  if (errors.empty()) throw Error(std::string(call.no_key));
  throw Error(fmt::format("{}", fmt::join(errors, "; ")));
}

}  // namespace

// Unrecognised bytes, empty included, count as JPEG; WebP needs at least twelve bytes with "WEBP"
// at offset 8.
std::string_view media_type(std::string_view b) {
  if (b.starts_with("\x89PNG")) return "image/png";
  if (b.starts_with("GIF8")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/jpeg";
}

// Lengths are in characters, not bytes. Example: a 2,000-character request and a 400-character
// answer make 500 input and 100 output tokens, 0.0015 + 0.0015 = 0.003 dollars; two pictures add
// 3,200 input tokens, giving 0.0126.
double price(std::string_view user, std::string_view answer, std::size_t pictures) {
  double in = static_cast<double>(pictures) * 1600 + static_cast<double>(common::unicode::length(user)) / 4;
  double out = static_cast<double>(common::unicode::length(answer)) / 4;
  return in / 1'000'000 * 3 + out / 1'000'000 * 15;
}

std::string read_reply(std::string_view provider, long status, std::string_view body) {
  // Parsing comes before the status check, so a non-JSON body reports "not JSON" whatever its
  // status. A body nested 200,000 deep is discarded here, so the error dump below never walks it.
  Json j = common::json::from_outside(body);
  if (j.is_discarded()) throw Error(fmt::format("{}: ответ не в формате JSON", provider));
  // The error shows the body re-dumped, so its keys come out sorted rather than as received.
  if (status < 200 || status > 299)
    throw Error(fmt::format("{} {}: {}", provider, status_text(status),
                            j.dump(-1, ' ', false, Json::error_handler_t::replace)));
  const Json* text = nullptr;
  if (provider == "anthropic") {
    // Only the first block of type "text" counts. Thinking blocks are skipped and later text
    // blocks are ignored; a non-string text in that first block means an empty reply.
    if (const Json* content = common::json::find(j, {"content"}); content && content->is_array())
      for (const auto& block : *content)
        if (const Json* type = common::json::find(block, {"type"}); type && *type == "text") {
          text = common::json::find(block, {"text"});
          break;
        }
  } else {
    text = common::json::find(j, {"choices", "0", "message", "content"});
  }
  if (text != nullptr && text->is_string()) {
    std::string_view t = common::unicode::trim(text->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  // Every error from this function starts with the provider name, which the fuzz test checks.
  throw Error(fmt::format("{} вернул пустой ответ", provider));
}

std::string anthropic_content(net::Client& client, std::string_view api, const std::string& key,
                              std::string_view system, const Json& content) {
  // Anthropic takes the system prompt as a top-level field; OpenAI gets it as the first message.
  Json body = {{"model", std::string(anthropic_model)},
               {"max_tokens", 4000},
               {"system", std::string(system)},
               {"messages", Json::array({{{"role", "user"}, {"content", content}}})}};
  net::Response r = post(client, std::string(api) + "/v1/messages", body,
                         {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}});
  return read_reply("anthropic", r.status, r.body);
}

std::string openai_content(net::Client& client, std::string_view api, const std::string& key, std::string_view model,
                           std::string_view system, const Json& content) {
  Json body = {{"model", std::string(model)},
               {"messages", Json::array({{{"role", "system"}, {"content", std::string(system)}},
                                         {{"role", "user"}, {"content", content}}})}};
  net::Response r = post(client, std::string(api) + "/v1/chat/completions", body, {{"authorization", "Bearer " + key}});
  return read_reply("openai", r.status, r.body);
}

std::string ask(const Setup& setup, std::string_view system, std::string_view user) {
  // A blank text is refused before any key is read or any request is sent.
  if (common::unicode::trim(user).empty()) throw Error("текст пустой");
  return run(setup, system, user,
             {Json(std::string(user)), Json(std::string(user)), spend::Source::Text, "работа с текстом",
              "не задан ни один ключ для правки текста", 0});
}

std::string ask_seeing(const Setup& setup, std::string_view system, std::string_view user,
                       std::span<const std::string> pictures) {
  if (pictures.empty()) throw Error("картинок нет — смотреть нечего");
  Json anthropic = Json::array();
  // OpenAI gets the text before the pictures and Anthropic after them; both keep the given picture
  // order.
  Json openai = Json::array({{{"type", "text"}, {"text", std::string(user)}}});
  for (const auto& p : pictures) {
    std::string_view type = media_type(p);
    std::string data = common::to_base64(p);
    anthropic.push_back(
        {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", std::string(type)}, {"data", data}}}});
    openai.push_back({{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", type, data)}}}});
  }
  anthropic.push_back({{"type", "text"}, {"text", std::string(user)}});
  // Booked as footage with its picture count, so each picture adds 1,600 input tokens to the
  // estimate.
  return run(setup, system, user,
             {anthropic, openai, spend::Source::Footage, "разбор образца",
              "не задан ни один ключ для модели со зрением", pictures.size()});
}

}  // namespace dedivu_duze::guesttext
