// The guest conversation: every row of the decision tables with the exact
// texts, the menu per set of rights, strangers, and rights taken away while a
// conversation is under way.
#include "dedivu_duze/telegram/steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace telegram_steps_test {

using namespace dedivu_duze::guest;
using dedivu_duze::people::People;
using dedivu_duze::people::Person;
using dedivu_duze::people::Skill;
using K = JobKind;
using In = Incoming;
using R = Reaction;
using S = Step;

// The only id that guest() gives a person; the tests use "7" as an id that no one holds.
const std::string kUser = "42";
// kT1 and kT2 repeat the step texts byte for byte, including the long run of spaces between
// sentences, because show compares whole strings.
const std::string kT1 =
    "Опишите, что снять. Картинка не нужна — сниму по описанию.                      "
    "Если хотите оживить свою, пришлите её с подписью.";
const std::string kT2 =
    "Пришлите видео, которое переделать. Движение возьмётся из него —                      "
    "словами такое не задать.";

// One known person with kUser's id and exactly these rights; an empty list still makes the person
// known.
People guest(std::vector<Skill> can) { return People{{Person{kUser, "гость", std::move(can)}}}; }
// All three job rights; check uses these when a test gives none.
const People kAll = guest({Skill::Images, Skill::Video, Skill::Text});

In button(std::string d) { return {In::Button{std::move(d)}}; }
In text(std::string t) { return {In::Text{std::move(t)}}; }
// The helpers always send the URIs P and V, with an empty caption by default, so expected steps
// can name those constants.
In picture(std::string c = "") { return {In::Picture{"data:image/jpeg;base64,UA==", std::move(c)}}; }
In video(std::string c = "") { return {In::Video{"data:video/mp4;base64,Vg==", std::move(c)}}; }
const std::string P = "data:image/jpeg;base64,UA==";
const std::string V = "data:video/mp4;base64,Vg==";
// OLD is a video already held before a new one arrives; RES is the result put into AfterJob steps.
const std::string OLD = "data:video/mp4;base64,T0xE";
const std::string RES = "data:image/jpeg;base64,UkVT";

// The trailing underscore keeps this helper apart from guest::menu, which `using namespace` brings
// into scope.
R menu_(std::string t) { return {R::Menu{std::move(t)}}; }
R say(std::string t) { return {R::Say{std::move(t)}}; }
R job(K k, std::optional<std::string> s, std::string r) { return {R::Job{k, std::move(s), std::move(r)}}; }

// One row of a decision table: the step before, the message, the expected step after and the
// expected reaction. The name is printed on failure.
struct Row {
  std::string name;
  S before;
  In in;
  S after;
  R reaction;
};

// Renders a Reaction as one string so that a failing EXPECT_EQ shows both sides readably. A Job
// with no source prints "none"; Choose lists each button as label→data.
std::string show(const R& r) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, R::Menu>) return "Menu " + x.text;
        else if constexpr (std::is_same_v<T, R::Say>) return "Say " + x.text;
        else if constexpr (std::is_same_v<T, R::Job>)
          return "Job " + std::string(name(x.kind)) + " " + x.source.value_or("none") + " " + x.request;
        else if constexpr (std::is_same_v<T, R::Choose>) {
          std::string s = "Choose " + x.text;
          for (const auto& [l, d] : x.buttons) s += " [" + l + "→" + d + "]";
          return s;
        } else return "Ignore";
      },
      r.v);
}

// Each row gets a fresh store, so no row leaks state into the next. The before step is set
// directly, even when it is Idle. The steps are compared with == because Step has no printer.
void check(const std::vector<Row>& rows, const People& people = kAll) {
  for (const auto& row : rows) {
    Steps steps;
    steps.set(kUser, row.before);
    R got = step(steps, people, kUser, row.in);
    EXPECT_EQ(show(got), show(row.reaction)) << row.name;
    EXPECT_TRUE(steps.get(kUser) == row.after) << row.name;
  }
}

const S kIdle{S::Idle{}};
// A result defaults to empty, which is what job() leaves in a new AfterJob step.
S after(K k, std::string s, std::string r, std::string res = "") { return {S::AfterJob{k, s, r, res}}; }
S task(K k, std::string s = "") { return {S::AwaitTask{k, s}}; }
S source(K k) { return {S::AwaitSource{k}}; }
S correction(K k, std::string s, std::string r) { return {S::AwaitCorrection{k, s, r}}; }
S received(std::string v, std::string c) { return {S::VideoReceived{v, c}}; }

// Texts and button order must match on_button exactly.
const R kChooseEdit{R::Choose{"Поправить то, что получилось, или собрать заново от исходника?",
                              {{"✏️ Поправить эту версию", "edit:version"},
                               {"↩️ Заново от исходника", "edit:original"}}}};
// Texts and button order must match on_video exactly.
const R kChooseVideo{
    R::Choose{"Приняла ролик. Переделать именно его — или снять новое?",
              {{"🎞 Переделать этот ролик", "video:remake"}, {"🎬 Снять новое", "video:new"}}}};

// Covers every on_button branch, together with the fallback for each when the step does not fit.
// "old keyboard" shows that unknown data leaves the step as it was.
TEST(GuestSteps, StartAndButtons) {
  check({
      {"/start forgets an order", task(K::Картинка, P), {In::Start{}}, kIdle, menu_("Что делаем?")},
      {"done", after(K::Текст, "", "x"), button("done"), kIdle, menu_("Готово. Что дальше?")},
      {"edit with a result", after(K::Картинка, P, "кот", RES), button("edit"), after(K::Картинка, P, "кот", RES),
       kChooseEdit},
      {"edit without a result", after(K::Футаж, "", "море"), button("edit"), correction(K::Футаж, "", "море"),
       say("Что поправить?")},
      {"edit elsewhere", task(K::Текст), button("edit"), task(K::Текст), menu_("Что делаем?")},
      {"edit:version", after(K::Картинка, P, "кот", RES), button("edit:version"), correction(K::Картинка, RES, ""),
       say("Что поправить в этой версии?")},
      {"edit:version without a result", after(K::Картинка, P, "кот"), button("edit:version"),
       after(K::Картинка, P, "кот"), menu_("Что делаем?")},
      {"edit:original", after(K::Картинка, P, "кот", RES), button("edit:original"), correction(K::Картинка, P, "кот"),
       say("Что сделать иначе? Соберу заново от исходника.")},
      {"edit:original elsewhere", kIdle, button("edit:original"), kIdle, menu_("Что делаем?")},
      {"video:remake with caption", received(V, "в мультик"), button("video:remake"),
       after(K::Переделка, V, "в мультик"), job(K::Переделка, V, "в мультик")},
      {"video:remake blank caption", received(V, "  "), button("video:remake"), task(K::Переделка, V),
       say("Переделаю этот ролик: движение возьму из него. Опишите, во что переделать.")},
      {"video:remake elsewhere", kIdle, button("video:remake"), kIdle, menu_("Что делаем?")},
      {"video:new with caption", received(V, "лес"), button("video:new"), after(K::ФутажВМанере, V, "лес"),
       job(K::ФутажВМанере, V, "лес")},
      {"video:new blank caption", received(V, ""), button("video:new"), task(K::ФутажВМанере, V),
       say("Сниму новое в манере этого ролика: свет, цвет, фактуру и движение возьму из него. Опишите, что "
           "должно быть в кадре.")},
      {"video:new elsewhere", after(K::Текст, "", "x"), button("video:new"), after(K::Текст, "", "x"),
       menu_("Что делаем?")},
      {"job:картинка", after(K::Текст, "", "x"), button("job:картинка"), source(K::Картинка),
       say("Пришлите исходник — картинку.")},
      {"job:футаж", kIdle, button("job:футаж"), task(K::Футаж), say(kT1)},
      {"job:переделка", kIdle, button("job:переделка"), source(K::Переделка), say(kT2)},
      {"job:текст", task(K::Футаж), button("job:текст"), task(K::Текст), say("Пришлите текст — верну причёсанным.")},
      {"old keyboard", task(K::Текст), button("job:что-то"), task(K::Текст), menu_("Что делаем?")},
  });
}

// Covers every step under each of text, picture and video, including a second picture or video
// arriving where a source is already held.
TEST(GuestSteps, TextPictureVideo) {
  check({
      {"text awaiting a video", source(K::Переделка), text("x"), source(K::Переделка), say("Жду видео.")},
      {"text awaiting a picture", source(K::Картинка), text("x"), source(K::Картинка), say("Жду картинку-исходник.")},
      {"task with source", task(K::Картинка, P), text("кот"), after(K::Картинка, P, "кот"), job(K::Картинка, P, "кот")},
      {"task from nothing, empty text", task(K::Футаж), text(""), after(K::Футаж, "", ""), job(K::Футаж, {}, "")},
      {"correction after edit:original", correction(K::Картинка, P, "кот"), text("в шляпе"),
       after(K::Картинка, P, "кот. в шляпе"), job(K::Картинка, P, "кот. в шляпе")},
      {"correction after edit:version", correction(K::Картинка, RES, " "), text("ярче"),
       after(K::Картинка, RES, "ярче"), job(K::Картинка, RES, "ярче")},
      {"text when idle", kIdle, text("привет"), kIdle, menu_("Что делаем?")},
      {"text after a job", after(K::Текст, "", "x"), text("ещё"), after(K::Текст, "", "x"), menu_("Что делаем?")},

      {"picture for a remake", source(K::Переделка), picture("x"), source(K::Переделка),
       say("Для переделки нужно видео, а не картинка.")},
      {"picture with caption", source(K::Картинка), picture("кот"), after(K::Картинка, P, "кот"),
       job(K::Картинка, P, "кот")},
      {"picture without caption", source(K::Картинка), picture(" "), task(K::Картинка, P),
       say("Теперь опишите, что сделать.")},
      {"picture to animate, caption", task(K::Футаж), picture("пусть летит"), after(K::Футаж, P, "пусть летит"),
       job(K::Футаж, P, "пусть летит")},
      {"picture to animate, no caption", task(K::Футаж), picture(), task(K::Футаж, P),
       say("Приняла картинку. Теперь опишите, что с ней должно происходить.")},
      {"picture when a source is there", task(K::Картинка, P), picture("x"), task(K::Картинка, P),
       menu_("Сначала выберите, что делаем.")},
      {"picture when idle", kIdle, picture("x"), kIdle, menu_("Сначала выберите, что делаем.")},
      {"picture after a job", after(K::Картинка, P, "x"), picture(), after(K::Картинка, P, "x"),
       menu_("Сначала выберите, что делаем.")},

      {"video for footage", task(K::Футаж), video("c"), received(V, "c"), kChooseVideo},
      {"video for footage with source", task(K::Футаж, P), video(), received(V, ""), kChooseVideo},
      {"video for a remake, caption", source(K::Переделка), video("аниме"), after(K::Переделка, V, "аниме"),
       job(K::Переделка, V, "аниме")},
      {"video for a remake, no caption", source(K::Переделка), video(), task(K::Переделка, V),
       say("Теперь опишите, во что переделать.")},
      {"second video replaces the first", task(K::Переделка, OLD), video("не взять"), task(K::Переделка, V),
       say("Теперь опишите, во что переделать.")},
      {"new sample", task(K::ФутажВМанере, OLD), video("x"), task(K::ФутажВМанере, V),
       say("Взяла этот ролик образцом вместо прежнего. Опишите, что должно быть в кадре.")},
      {"video for a picture", source(K::Картинка), video(), source(K::Картинка),
       say("Здесь нужна картинка. Видео принимает «Переделать видео».")},
      {"video for a text", task(K::Текст), video(), task(K::Текст),
       say("Здесь нужна картинка. Видео принимает «Переделать видео».")},
      {"video when idle", kIdle, video(), kIdle, menu_("Что делаем?")},
      {"video awaiting a correction", correction(K::Картинка, P, "x"), video(), correction(K::Картинка, P, "x"),
       menu_("Что делаем?")},
  });
}

// The buttons appear in kMenu order whatever order the rights are given in. Chat opens no job
// button, and an unknown id gets none.
TEST(GuestSteps, MenuFollowsRights) {
  using B = Button;
  const B img{"🖼 Сгенерировать картинку", "job:картинка"},
      foot{"🎬 Сгенерировать футаж", "job:футаж"}, remake{"🎞 Переделать видео", "job:переделка"},
      txt{"✍️ Улучшить текст", "job:текст"};
  EXPECT_EQ(menu(kAll, kUser), (std::vector<B>{img, foot, remake, txt}));
  EXPECT_EQ(menu(guest({Skill::Text, Skill::Images}), kUser), (std::vector<B>{img, txt}));
  EXPECT_EQ(menu(guest({Skill::Video}), kUser), (std::vector<B>{foot, remake}));
  EXPECT_EQ(menu(guest({Skill::Chat}), kUser), std::vector<B>{});
  EXPECT_EQ(menu(kAll, "7"), std::vector<B>{});
  // The first person with the id counts.
  People twice{{Person{kUser, "", {Skill::Text}}, Person{kUser, "", {Skill::Images}}}};
  // The second entry's Images right adds no picture button.
  EXPECT_EQ(menu(twice, kUser), (std::vector<B>{txt}));
}

// "7" is not in kAll, so every kind of message is ignored and the step stored for it stays as it
// was.
TEST(GuestSteps, StrangerIsIgnoredAndLeavesTheStoreAlone) {
  Steps steps;
  steps.set("7", task(K::Картинка, P));
  for (const In& in : {In{In::Start{}}, button("job:картинка"), text("кот"), picture("кот")}) {
    EXPECT_EQ(show(step(steps, kAll, "7", in)), "Ignore");
    EXPECT_TRUE(steps.get("7") == task(K::Картинка, P));
  }
  // With an empty People even kUser is a stranger, and because nothing is written get still
  // reports Idle.
  EXPECT_EQ(show(step(steps, People{}, kUser, {In::Start{}})), "Ignore");
  EXPECT_TRUE(steps.get(kUser) == kIdle);
}

// Exercises both checks: the one in on_button, which keeps the step, and the one in step, which
// drops the guest to Idle with the refusal instead of starting the job.
TEST(GuestSteps, RightsAreCheckedWhenAJobStarts) {
  const People video_only = guest({Skill::Video});
  // The expected refusal is the text People::refusal builds for these rights, not the fallback
  // kNotOpen.
  const std::string no_images = "Это (картинки) вам не открыто. Доступно: ролики.";
  check(
      {
          {"job button without the right", task(K::Футаж), button("job:картинка"), task(K::Футаж), say(no_images)},
          {"lost images while awaiting the task", task(K::Картинка, P), text("кот"), kIdle, say(no_images)},
          {"lost images before the caption", source(K::Картинка), picture("кот"), kIdle, say(no_images)},
          {"correction without the right", correction(K::Текст, "", "x"), text("y"), kIdle,
           say("Это (правки текста) вам не открыто. Доступно: ролики.")},
          {"video job still open", received(V, "лес"), button("video:new"), after(K::ФутажВМанере, V, "лес"),
           job(K::ФутажВМанере, V, "лес")},
      },
      video_only);
  // The right is checked for the job kind the button starts, here Переделка needing Video, not for
  // the footage flow that led to the button.
  check({{"lost video before remake", received(V, "x"), button("video:remake"), kIdle,
          say("Это (ролики) вам не открыто. Доступно: картинки.")}},
        guest({Skill::Images}));
  // A person with no rights at all.
  check({{"nothing open", kIdle, button("job:текст"), kIdle,
          say("Это (правки текста) вам не открыто. Доступно: ничего.")}},
        guest({}));
}

// With no entry, or with a step other than AfterJob, remember_result changes nothing and creates
// no entry.
TEST(GuestSteps, RememberResultOnlyAfterAJob) {
  Steps steps;
  steps.remember_result(kUser, RES);
  EXPECT_TRUE(steps.get(kUser) == kIdle);
  steps.set(kUser, after(K::Картинка, P, "кот"));
  steps.remember_result(kUser, RES);
  EXPECT_TRUE(steps.get(kUser) == after(K::Картинка, P, "кот", RES));
  steps.set(kUser, task(K::Картинка, P));
  steps.remember_result(kUser, "другое");
  EXPECT_TRUE(steps.get(kUser) == task(K::Картинка, P));
  // A picture job whose delivery failed can still be corrected from its result.
  steps.set(kUser, after(K::Картинка, P, "кот", RES));
  // edit:version now finds RES, so it asks what to change in that version.
  EXPECT_EQ(show(step(steps, kAll, kUser, button("edit:version"))), "Say Что поправить в этой версии?");
}

}  // namespace telegram_steps_test
