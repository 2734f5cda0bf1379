/*
 * Turns each message from a known guest into a new conversation step and a bot reaction. `step`
 * turns strangers away, reads the guest's current step from `Steps`, and sends the message to one
 * on_* handler by its kind. Each handler returns a Decision and never touches the store. `step`
 * then rechecks the right for any job the Decision would start and writes the new step only when
 * it differs. `remember_result` later fills the result of the guest's AfterJob step, which the
 * edit buttons read. `menu` and on_button read the same kMenu table, so button data and menu order
 * cannot drift apart.
 */
#include "dedivu_duze/telegram/steps.hpp"

#include <algorithm>
#include <array>

#include "common/unicode.hpp"

namespace dedivu_duze::guest {

using people::Skill;

namespace {

// Default text for the menu reaction, used by /start and by every fallback that leaves the step as
// it is.
constexpr std::string_view kWhatNow = "Что делаем?";
// Fallback refusal, used only when people.refusal returns no text of its own.
constexpr std::string_view kNotOpen = "Это вам не открыто.";
// A run of 22 spaces placed between the two sentences of kT1 and of kT2; the tests spell these
// texts out literally, so changing the run breaks those rows.
const std::string kRuns22(22, ' ');
const std::string kT1 = "Опишите, что снять. Картинка не нужна — сниму по описанию." + kRuns22 +
                        "Если хотите оживить свою, пришлите её с подписью.";
const std::string kT2 = "Пришлите видео, которое переделать. Движение возьмётся из него —" + kRuns22 +
                        "словами такое не задать.";

// label is the button caption, data is the callback data on_button matches exactly, and kind is
// the job the button opens.
struct MenuEntry {
  std::string_view label;
  std::string_view data;
  JobKind kind;
};
// The job menu in its order; kind 3 is reached only through a sample video.
constexpr std::array<MenuEntry, 4> kMenu{{
    {"🖼 Сгенерировать картинку", "job:картинка", JobKind::Картинка},
    {"🎬 Сгенерировать футаж", "job:футаж", JobKind::Футаж},
    {"🎞 Переделать видео", "job:переделка", JobKind::Переделка},
    {"✍️ Улучшить текст", "job:текст", JobKind::Текст},
}};

// Whitespace-only counts as empty, so a caption of "  " makes the bot ask for the task instead of
// starting the job with a blank request.
bool blank(std::string_view s) { return common::unicode::trim(s).empty(); }

// An empty source becomes nullopt in the Job reaction: a footage task begun from nothing with text
// "" yields a Job with no source and an empty request.
std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Known means some entry's id equals user exactly; a person listed with no rights is still known
// and gets refusals, not Ignore.
bool known(const people::People& people, std::string_view user) {
  return std::any_of(people.list.begin(), people.list.end(), [&](const people::Person& p) { return p.id == user; });
}

std::string refusal(const people::People& people, std::string_view user, Skill s) {
  return people.refusal(user, s).value_or(std::string(kNotOpen));
}

// A decision: the new step (none: left as it is) and the reaction.
struct Decision {
  std::optional<Step> next;
  Reaction reaction;
};

// keep leaves the step unchanged; go replaces it.
Decision keep(Reaction r) { return {std::nullopt, std::move(r)}; }
Decision menu_again(std::string_view text = kWhatNow) { return keep({Reaction::Menu{std::string(text)}}); }
Decision say(std::string_view text) { return keep({Reaction::Say{std::string(text)}}); }
Decision go(Step next, Reaction r) { return {std::move(next), std::move(r)}; }
Decision go_say(Step next, std::string_view text) { return go(std::move(next), {Reaction::Say{std::string(text)}}); }
// Moves to AfterJob with an empty result and emits the Job. The step keeps source and request so
// that "edit" can rebuild the job later; remember_result fills in the result.
Decision job(JobKind k, const std::string& source, const std::string& request) {
  return go({Step::AfterJob{k, source, request, ""}}, {Reaction::Job{k, opt(source), request}});
}

// Fixed commands are checked first, then the kMenu table; any other data, such as a button from an
// old keyboard, falls back to the menu and leaves the step alone. "done" works from any step. Only
// the menu buttons are checked for rights here; jobs that video buttons start are checked later in
// step.
Decision on_button(const Step& now, const std::string& data, const people::People& people, const std::string& user) {
  const auto* after = std::get_if<Step::AfterJob>(&now.v);
  const auto* received = std::get_if<Step::VideoReceived>(&now.v);
  if (data == "done") return go({Step::Idle{}}, {Reaction::Menu{"Готово. Что дальше?"}});
  if (data == "edit") {
    // With a result, the step stays AfterJob so that the two answer buttons still find the source,
    // request and result.
    if (after && !after->result.empty())
      return keep({Reaction::Choose{"Поправить то, что получилось, или собрать заново от исходника?",
                                    {{"✏️ Поправить эту версию", "edit:version"},
                                     {"↩️ Заново от исходника", "edit:original"}}}});
    // With no result, the only route is to correct from the original source and request.
    if (after) return go_say({Step::AwaitCorrection{after->kind, after->source, after->request}}, "Что поправить?");
    return menu_again();
  }
  if (data == "edit:version") {
    if (after && !after->result.empty())
      return go_say({Step::AwaitCorrection{after->kind, after->result, ""}}, "Что поправить в этой версии?");
    return menu_again();
  }
  if (data == "edit:original") {
    // The old request is kept so on_text appends the correction: "кот" then "в шляпе" gives "кот.
    // в шляпе".
    if (after)
      return go_say({Step::AwaitCorrection{after->kind, after->source, after->request}},
                    "Что сделать иначе? Соберу заново от исходника.");
    return menu_again();
  }
  // Valid only in VideoReceived. These buttons are the only way to reach ФутажВМанере. A non-blank
  // caption sent with the video serves as the request at once.
  if (data == "video:remake" || data == "video:new") {
    if (!received) return menu_again();
    const bool remake = data == "video:remake";
    const JobKind k = remake ? JobKind::Переделка : JobKind::ФутажВМанере;
    if (!blank(received->caption)) return job(k, received->video, received->caption);
    return go_say({Step::AwaitTask{k, received->video}},
                  remake ? "Переделаю этот ролик: движение возьму из него. Опишите, во что переделать."
                         : "Сниму новое в манере этого ролика: свет, цвет, фактуру и движение возьму из него. "
                           "Опишите, что должно быть в кадре.");
  }
  for (const auto& e : kMenu) {
    if (data != e.data) continue;
    // Reads the right at the moment of the click, so the menu a guest saw earlier grants nothing.
    if (!people.may(user, skill(e.kind))) return say(refusal(people, user, skill(e.kind)));
    switch (e.kind) {
      case JobKind::Картинка: return go_say({Step::AwaitSource{e.kind}}, "Пришлите исходник — картинку.");
      case JobKind::Футаж: return go_say({Step::AwaitTask{e.kind, ""}}, kT1);
      case JobKind::Переделка: return go_say({Step::AwaitSource{e.kind}}, kT2);
      default: return go_say({Step::AwaitTask{e.kind, ""}}, "Пришлите текст — верну причёсанным.");
    }
  }
  return menu_again();
}

// AwaitSource refuses text with a hint. AwaitTask uses the text as the request. AwaitCorrection
// joins it after a non-blank old request with ". "; after edit:version the old request is empty,
// so the text stands alone. Any other step falls back to the menu unchanged.
Decision on_text(const Step& now, const std::string& t) {
  if (const auto* s = std::get_if<Step::AwaitSource>(&now.v))
    return say(s->kind == JobKind::Переделка ? "Жду видео." : "Жду картинку-исходник.");
  if (const auto* s = std::get_if<Step::AwaitTask>(&now.v)) return job(s->kind, s->source, t);
  if (const auto* s = std::get_if<Step::AwaitCorrection>(&now.v))
    return job(s->kind, s->source, blank(s->request) ? t : s->request + ". " + t);
  return menu_again();
}

// A picture fills AwaitSource, or AwaitTask only while that task has no source yet, so a second
// picture falls to the menu and keeps the first.
Decision on_picture(const Step& now, const Incoming::Picture& in) {
  if (const auto* s = std::get_if<Step::AwaitSource>(&now.v)) {
    if (s->kind == JobKind::Переделка) return say("Для переделки нужно видео, а не картинка.");
    if (!blank(in.caption)) return job(s->kind, in.picture, in.caption);
    return go_say({Step::AwaitTask{s->kind, in.picture}}, "Теперь опишите, что сделать.");
  }
  if (const auto* s = std::get_if<Step::AwaitTask>(&now.v); s && s->source.empty()) {
    if (!blank(in.caption)) return job(s->kind, in.picture, in.caption);
    return go_say({Step::AwaitTask{s->kind, in.picture}},
                  "Приняла картинку. Теперь опишите, что с ней должно происходить.");
  }
  return menu_again("Сначала выберите, что делаем.");
}

// Only AwaitSource and AwaitTask take a video; every other step gets the menu.
Decision on_video(const Step& now, const Incoming::Video& in) {
  const auto* source = std::get_if<Step::AwaitSource>(&now.v);
  const auto* task = std::get_if<Step::AwaitTask>(&now.v);
  if (!source && !task) return menu_again();
  const JobKind k = source ? source->kind : task->kind;
  // For footage the video always leads to the remake/new choice, and any picture already taken as
  // the source is dropped.
  if (k == JobKind::Футаж)
    return go({Step::VideoReceived{in.video, in.caption}},
              {Reaction::Choose{"Приняла ролик. Переделать именно его — или снять новое?",
                                {{"🎞 Переделать этот ролик", "video:remake"},
                                 {"🎬 Снять новое", "video:new"}}}});
  if (k == JobKind::Переделка) {
    // The caption starts a remake only from AwaitSource; in AwaitTask a new video replaces the old
    // one and its caption is ignored.
    if (source && !blank(in.caption)) return job(k, in.video, in.caption);
    return go_say({Step::AwaitTask{k, in.video}}, "Теперь опишите, во что переделать.");
  }
  if (task && k == JobKind::ФутажВМанере)
    return go_say({Step::AwaitTask{k, in.video}},
                  "Взяла этот ролик образцом вместо прежнего. Опишите, что должно быть в кадре.");
  return say("Здесь нужна картинка. Видео принимает «Переделать видео».");
}

}  // namespace

// The line after the switch returns a text for a value outside the five named kinds.
std::string_view name(JobKind k) {
  switch (k) {
    case JobKind::Картинка: return "картинка";
    case JobKind::Футаж: return "футаж";
    case JobKind::Переделка: return "переделка";
    case JobKind::ФутажВМанере: return "футаж в манере образца";
    case JobKind::Текст: return "текст";
  }
  return "картинка";
}

// Footage, remake and footage in the manner of a sample all need the same Video right.
Skill skill(JobKind k) {
  switch (k) {
    case JobKind::Картинка: return Skill::Images;
    case JobKind::Текст: return Skill::Text;
    default: return Skill::Video;
  }
}

// Returns a copy under the lock. A missing guest reads as Idle, and no entry is created for him.
Step Steps::get(const std::string& user) const {
  std::lock_guard g(m_);
  auto it = steps_.find(user);
  return it == steps_.end() ? Step{Step::Idle{}} : it->second;
}

void Steps::set(const std::string& user, Step step) {
  std::lock_guard g(m_);
  steps_[user] = std::move(step);
}

// Without an entry, or when the guest has already left AfterJob, the result is dropped.
void Steps::remember_result(const std::string& user, std::string picture) {
  std::lock_guard g(m_);
  auto it = steps_.find(user);
  if (it == steps_.end()) return;
  if (auto* after = std::get_if<Step::AfterJob>(&it->second.v)) after->result = std::move(picture);
}

// Filters kMenu in its own order, whatever order the person's rights are listed in.
std::vector<Button> menu(const people::People& people, std::string_view user) {
  std::vector<Button> out;
  for (const auto& e : kMenu)
    if (people.may(user, skill(e.kind))) out.emplace_back(e.label, e.data);
  return out;
}

Reaction step(Steps& steps, const people::People& people, const std::string& user, const Incoming& in) {
  // Returns before the store is read or written.
  if (!known(people, user)) return {Reaction::Ignore{}};
  // A copy: the handlers decide from this value, and the store is written at most once, below.
  const Step now = steps.get(user);
  Decision d = std::visit(
      [&](const auto& x) -> Decision {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Incoming::Start>)
          return go({Step::Idle{}}, {Reaction::Menu{std::string(kWhatNow)}});
        else if constexpr (std::is_same_v<T, Incoming::Button>) return on_button(now, x.data, people, user);
        else if constexpr (std::is_same_v<T, Incoming::Text>) return on_text(now, x.text);
        else if constexpr (std::is_same_v<T, Incoming::Picture>) return on_picture(now, x);
        else return on_video(now, x);
      },
      in.v);
  // Paid work starts only for a person who holds its right now, whatever the
  // conversation allowed when it began.
  if (const auto* j = std::get_if<Reaction::Job>(&d.reaction.v); j && !people.may(user, skill(j->kind)))
    d = go_say({Step::Idle{}}, refusal(people, user, skill(j->kind)));
  // Writes only a new, different step, so an unknown guest who stays Idle gets no map entry.
  if (d.next && !(*d.next == now)) steps.set(user, std::move(*d.next));
  // Moved, not copied: a reaction may carry a guest's video.
  return std::move(d.reaction);
}

}  // namespace dedivu_duze::guest
