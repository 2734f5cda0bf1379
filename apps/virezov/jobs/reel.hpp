// The reel of a scheduled job: the scenario of the agent's answer shot to the
// end with nobody to ask, and the finished reel sent to the first person
// allowed to receive reels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "jobs/outcome.hpp"

namespace virezov {

// Blocks until the reel is shot and sent; the shoot's spending task belongs
// to the calling thread. Never throws. The shoot lives under "video" of the
// data folder, `world` (a name, as the job gives it) under "миры"; the fal
// key, the fal queue, the HTTP clients and the owner bot's token come from
// `context`.
//
// Success: "{summary}. Отправлен в телеграм". Failure: "ключ fal не читается:
// {error}", "мир «{name}» не найден: {error}. Задача обещала серию — вне мира
// не снимаю", the shoot's own text, "{summary}. Отправлен, но заказ выполнен
// не полностью" or "{summary}. Человеку не ушёл: {reason}".
Outcome make_reel(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context,
                  std::string_view answer, const std::optional<std::string>& world);

}  // namespace virezov
