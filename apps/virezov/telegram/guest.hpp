// The guest bot as the daemon runs it: its token from the secret store, its
// people list from the settings file at every update, its stored results in
// the state folder, and the same Bot API endpoint as the owner's bot.
#pragma once

#include "dedivu_duze/telegram/guestbot.hpp"

namespace virezov {

// Body of the "гостевой-бот" thread: waits for GUEST_BOT_TOKEN, runs the guest
// bot, handing each listed guest's update to `handle` on his lane, and starts
// the bot again whenever the token changes. Never returns.
[[noreturn]] void guest_bot(dedivu_duze::guestbot::Handler handle);

// The service's setup as `guest_bot` uses it.
dedivu_duze::guestbot::Setup guest_setup(dedivu_duze::guestbot::Handler handle);

}  // namespace virezov
