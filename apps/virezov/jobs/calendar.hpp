// Carrying out the calendar changes of a job's agent answer on the owner's
// Google Calendar, and the short form of an answer that had none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "dedivu_duze/chores/gcal.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "jobs/outcome.hpp"

namespace virezov {

// Google as the program reaches it: the context's Google addresses, the
// secret store of its state folder and its HTTP clients.
dedivu_duze::gcal::Google google(const dedivu_duze::context::Context& context);

// Reads the changes of the agent's answer and carries them out one after
// another on a blocking thread (a failed change does not stop the others).
// Success: "календарь менять не пришлось", the done changes joined by "; ",
// or "{done}. Не вышло: {failed}"; failure: the failed changes joined by "; ",
// or "мозг не вернул изменения календаря. Ответ: {first line}".
boost::asio::awaitable<Outcome> apply_calendar(std::string answer, dedivu_duze::gcal::Google google);

// The text's first line (up to the first line feed, a carriage return before
// it dropped), cut to at most 200 characters.
std::string first_line(std::string_view text);

}  // namespace virezov
