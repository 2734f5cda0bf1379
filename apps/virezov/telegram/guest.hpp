// The guest bot as the daemon runs it: its token from the secret store, its
// people list from the settings file (read again when the file changed), its stored results in
// the state folder, and the same Bot API endpoint as the owner's bot.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/work.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/telegram/guestbot.hpp"
#include "dedivu_duze/workshop/sample.hpp"

namespace virezov {

// Body of the "гостевой-бот" thread: waits for GUEST_BOT_TOKEN, runs the guest
// bot in the folders and on the clock of `context`, handing each listed
// guest's update to `handle` on his lane, and starts the bot again whenever
// the token changes. Never returns.
[[noreturn]] void guest_bot(dedivu_duze::context::Context context, dedivu_duze::guestbot::Handler handle);

// The service's setup as `guest_bot` uses it.
dedivu_duze::guestbot::Setup guest_setup(const dedivu_duze::context::Context& context,
                                         dedivu_duze::guestbot::Handler handle);

// Where guest jobs and `правка` work: the fal queue and the language models
// at the context's addresses, the state folder's
// editable prompts and ledger, the runtime folder and the temporary folder,
// all of `context`, whose clock paces the queue and stamps the ledger.
dedivu_duze::guestprompt::Мастерская workshop(const dedivu_duze::context::Context& context);

// The "guests.set" work item: the payload's "people" list, read whole or not
// at all, becomes the `people` of the settings file and its ids their
// `telegram_allow_from`; nothing else changes. Returns the answer for the node:
// "гостей на маке: {n}", "список гостей не разобрался", or "список гостей не
// записался: {error}" (also when the file is there but does not load: it is
// then left as it is). The item is done in every case.
std::string keep_guests(const common::json::Json& payload, const std::filesystem::path& settings_file);

// "guests.set" on the settings file `settings_file`.
common::work::Kinds guest_kinds(std::filesystem::path settings_file);

}  // namespace virezov
