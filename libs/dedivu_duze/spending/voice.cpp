/*
 * Speaks text through ElevenLabs and books its cost in the spending ledger. `say` takes the
 * reservation, writes a pending record and only then posts, so a failure after the request may
 * have left is booked "unknown" through that record, while a refusal books nothing. On success the
 * audio goes to `keep` before the charge is booked, and booking still happens if `keep` throws.
 * `first_chars` shortens reply bodies for error messages.
 */
#include "dedivu_duze/spending/voice.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "common/url.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/fal.hpp"

namespace dedivu_duze::voice {

namespace {

// The first `n` characters of bytes read as UTF-8, bad parts as U+FFFD.
std::string first_chars(std::string_view bytes, std::size_t n) {
  // Bad sequences are replaced first, so each `decode` step below moves over one whole character
  // and the cut never splits one.
  std::string text = common::unicode::lossy(bytes);
  std::size_t at = 0;
  // If the text is shorter than `n` characters, for example 50 of 200, the loop stops at its end
  // and the text stays whole.
  for (std::size_t i = 0; i < n && at < text.size(); ++i)
    at += common::unicode::decode(std::string_view(text).substr(at)).length;
  text.resize(at);
  return text;
}

}  // namespace

// Counts characters, not bytes: 2500 characters cost 2.5 × 0.10 = 0.25 USD.
double price(std::string_view text) { return static_cast<double>(common::unicode::length(text)) / 1000.0 * 0.10; }

bool audio(std::string_view b) {
  if (b.starts_with("ID3")) return true;
  // An MPEG frame sync is 0xFF followed by a byte whose top three bits are set.
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0;
}

std::string say(const std::filesystem::path& state, const common::Clock& clock, const net::ClientFactory& make,
                std::string_view text, std::string_view voice, spend::Source source, std::string_view api,
                const Keep& keep) {
  auto key = secrets::get(state, "ELEVENLABS_API_KEY");
  // A missing or whitespace-only key stops the call before any reservation or record is made.
  if (!key || common::unicode::trim(*key).empty()) throw Error(Error::Kind::NoKey, "ключ ElevenLabs не задан");
  std::string_view v = common::unicode::trim(voice);
  if (v.empty()) v = default_voice;

  common::json::Json body = {
      {"model_id", model}, {"text", text}, {"voice_settings", {{"similarity_boost", 0.75}, {"stability", 0.5}}}};
  // Fixed before sending and used for both the pending record and the final booking.
  const double usd = price(text);
  const spend::Ledger ledger{spend::path(state), clock};
  // Held until the record is gone: `settle` never takes this live call's
  // record for one that an ended process left.
  std::optional<spend::Бронь> held;
  try {
    held.emplace(spend::замок(state));
  } catch (const spend::Отказ& e) {
    throw Error(Error::Kind::Local, e.what());
  }
  std::optional<fal::PendingRecord> record;
  try {
    // Stamped from the same clock the ledger uses.
    record.emplace(state, fal::Pending{std::string(model), source, "озвучка", usd, spend::now(clock), "elevenlabs"});
  } catch (const std::system_error& e) {
    throw Error(Error::Kind::Local, fmt::format("запись о запросе не сохранилась, запрос не отправлен: {}", e.what()));
  }
  net::Response r;
  try {
    auto client = make(std::chrono::seconds(120));
    // The voice id is escaped as one path segment. `dump` with `replace` puts U+FFFD in place of
    // invalid UTF-8 in the text instead of throwing.
    r = client.post(fmt::format("{}/v1/text-to-speech/{}", api, common::url::segment(v)),
                    body.dump(-1, ' ', false, common::json::Json::error_handler_t::replace),
                    {{"xi-api-key", *key}, {"accept", "audio/mpeg"}, {"Content-Type", "application/json"}});
  } catch (const net::Error& e) {
    // A request that surely never left books nothing; otherwise the call may have been paid and is
    // booked through the record.
    if (!e.unsent()) record->maybe_paid(ledger, std::nullopt, false);
    throw Error(Error::Kind::Net, fmt::format("сеть: {}", e.what()));
  }
  // A refusal books nothing; the error carries the HTTP status.
  if (r.status < 200 || r.status > 299)
    throw Error(Error::Kind::Status, fmt::format("ElevenLabs ответил {}: {}", r.status, first_chars(r.body, 200)),
                static_cast<std::uint16_t>(r.status));
  // A success reply is paid for, whatever it holds.
  if (r.body.empty()) {
    record->maybe_paid(ledger, std::nullopt, false);
    throw Error(Error::Kind::Empty, "ElevenLabs вернул пустой звук");
  }
  if (!audio(r.body)) {
    record->maybe_paid(ledger, std::nullopt, false);
    throw Error(Error::Kind::NotAudio, fmt::format("вместо звука пришло другое: {}", first_chars(r.body, 120)));
  }
  // Books the charge with the same price that went into the record.
  auto book = [&] { spend::spent(ledger, source, "elevenlabs", model, "озвучка", usd); };
  try {
    // An empty `keep` is skipped.
    if (keep) keep(r.body);
  } catch (...) {
    book();  // the audio came, and was paid for, even if it could not be kept
    throw;
  }
  book();
  return std::move(r.body);
}

}  // namespace dedivu_duze::voice
