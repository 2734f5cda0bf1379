// The meeting work handlers: "transcribe" (a recording that a node uploaded
// into the inbox becomes a transcript, answered as JSON and cached beside it)
// and "meeting.remember" (a meeting note written into the agent's workspace,
// the agent's memory re-indexed, the owner told on Telegram).
//
// Both run on a blocking worker of the work executor and return true when the
// item is done, false when it should be tried again. They answer at most once
// per item through `answer`, which must not throw; an answer that nobody
// receives is not an error.
//
// `transcribe` keeps two process-wide tables, each behind its own mutex held
// for one operation: the wait rounds of each item (a recording not there yet
// or not whole is waited for over ten attempts) and the digests being
// transcribed now (a second item for the same recording is refused while the
// first runs).
//
// Implemented in meeting.cpp (the kinds), transcribe.cpp and remember.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/work.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/settings/paths.hpp"
#include "duvovo_zazi/queue/queue.hpp"
#include "zizada_vazuvora/transcribe/transcribe.hpp"

namespace virezov {

// Sends the final answer for the item `id`.
using Answer = std::function<void(std::string_view id, std::string_view text)>;

// The recording is looked for in the settings' inbox; whisper in
// `paths.runtime`, its scratch files in `paths.temp`. Each program gets its
// deadline from `limits`; one that passes it fails the transcription, which
// is answered as an error like any failed run.
bool transcribe(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Paths& paths,
                const common::work::Task& item, const Answer& answer,
                const zizada_vazuvora::transcribe::Limits& limits = {});

// One wait round of the item: prints the reason and is not done, or at the
// tenth round refuses the item with {"error":"файла нет"} and is done.
bool подождать_запись(const common::work::Task& item, const Answer& answer, std::string_view reason);
void забыть_пропуски(std::string_view id);
// Marks the digest as in work; false when it already was.
bool взять_в_работу(std::string_view digest);

// Takes its digest out of the in-work set when it ends.
class ОсвободитьПоОкончании {
 public:
  explicit ОсвободитьПоОкончании(std::string digest) : digest_(std::move(digest)) {}
  ~ОсвободитьПоОкончании();
  ОсвободитьПоОкончании(const ОсвободитьПоОкончании&) = delete;
  ОсвободитьПоОкончании& operator=(const ОсвободитьПоОкончании&) = delete;

 private:
  std::string digest_;
};

// The note goes into the runtime profile of the context's home, the memory of
// its runtime folder is re-indexed, and the owner is told on Telegram by the
// context's HTTP clients.
bool remember(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context,
              const common::work::Task& item, const Answer& answer);

// "transcribe" and "meeting.remember" with `settings`, the daemon's record as
// loaded at start, in the daemon's context; the transcription's programs get
// their deadlines from `limits`.
common::work::Kinds meeting_kinds(dedivu_duze::config::Config settings, dedivu_duze::context::Context context,
                                  zizada_vazuvora::transcribe::Limits limits = {});

// A title as part of a file name: the characters " * / : < > ? \ | and NUL
// become "-", white space is trimmed at both ends, and the first 80
// characters are kept.
std::string безопасное_имя(std::string_view title);

}  // namespace virezov
