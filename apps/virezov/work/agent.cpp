#include "work/agent.hpp"

#include <fmt/format.h>

#include "common/out.hpp"

namespace virezov {

namespace agent = ambrel_brain::agent;

bool ask(agent::Agent& a, const duvovo_zazi::queue::Item& item, const Say& say) {
  const auto& payload = item.payload;
  auto text = payload.is_object() ? payload.find("text") : payload.end();
  if (!payload.is_object() || text == payload.end() || !text->is_string()) {
    common::out::line("сообщение без текста: {}", item.id);
    return true;
  }

  agent::Answer answer;
  try {
    answer = a.ask_streaming(ambrel_brain::session::SessionKey{"main"},
                             ambrel_brain::router::Request{text->get<std::string>()}, ambrel_brain::budget::Source::Chat,
                             [&](std::string_view piece) { say(item.id, piece, false); });
  } catch (const ambrel_brain::Error& e) {
    common::out::err("не ответил ({}): {}", item.id, e.what());
    return false;
  }

  common::out::line("ответ ({}): {}", item.id, answer.text);
  if (answer.model == answer.asked) {
    say(item.id, answer.text, true);
  } else {
    say(item.id,
        fmt::format("{}\n\n_Ответила {} вместо {} — та, за которую платим, отказала._", answer.text, answer.model,
                    answer.asked),
        true);
  }
  return true;
}

}  // namespace virezov
