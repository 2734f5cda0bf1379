/*
 * Maps the `virezov` command line onto the `Command` variant. Constant tables of `cli::Arg` and
 * `cli::Command` describe each subcommand, its arguments and its Russian help, and `kTop` roots
 * the tree that `cli::parse` walks. After a successful parse, `build` reads the chosen path and
 * turns the matched values into the alternative for that name, with `world` and `dashboard`
 * handling the second level. `try_parse` returns either that command or the parser's `cli::Exit`.
 * `parse` prints the exit's text on the right stream and ends the process.
 */
#include "cli.hpp"

#include <cstdlib>
#include <vector>

#include "common/out.hpp"

namespace virezov {

namespace {

using cli::Arg;
using F = cli::Arg::Form;
using T = cli::Type;

// ---- world ------------------------------------------------------------------

constexpr Arg kWorldShow[] = {{.id = "name", .value_name = "NAME", .required = true}};
// Positionals are filled in table order, so `world lore Мир "текст"` gives name = "Мир" and text =
// "текст".
constexpr Arg kWorldLore[] = {
    {.id = "name", .value_name = "NAME", .required = true},
    {.id = "text", .value_name = "TEXT", .required = true},
};
// `about` is an option that `world` reads with `m.text`, so when it is absent Portrait gets an
// empty string. The flag `заново` becomes a bool through `m.has`.
constexpr Arg kWorldPortrait[] = {
    {.id = "world", .value_name = "WORLD", .required = true},
    {.id = "name", .value_name = "NAME", .required = true},
    {.id = "about",
     .form = F::Option,
     .value_name = "ABOUT",
     .help = "Уточнение поверх карточки героя: «рыжая, короткая стрижка»"},
    {.id = "заново",
     .form = F::Flag,
     .help = "Перерисовать утверждённого героя — только по прямой просьбе человека. Прежний портрет не пропадёт, "
             "а уйдёт в `старое/`"},
};
// Neither option has help text, so help lists them with no description. An absent option reaches
// Character as "".
constexpr Arg kWorldCharacter[] = {
    {.id = "world", .value_name = "WORLD", .required = true},
    {.id = "name", .value_name = "NAME", .required = true},
    {.id = "appearance", .form = F::Option, .value_name = "APPEARANCE"},
    {.id = "wardrobe", .form = F::Option, .value_name = "WARDROBE"},
};
// All four options are optional; an absent one reaches WorldCommand::Style as an empty string,
// because `m.text` falls back to "".
constexpr Arg kWorldStyle[] = {
    {.id = "world", .value_name = "WORLD", .required = true},
    {.id = "look",
     .form = F::Option,
     .value_name = "LOOK",
     .help = "Общий вид: «documentary, warm morning light» и подобное"},
    {.id = "palette", .form = F::Option, .value_name = "PALETTE", .help = "Палитра словами, не хексами"},
    {.id = "camera", .form = F::Option, .value_name = "CAMERA", .help = "Оптика: объектив, глубина резкости"},
    {.id = "avoid", .form = F::Option, .value_name = "AVOID", .help = "Чего в кадре быть не должно"},
};
// The `character` row has no `about`, so its line in the Commands table shows only the name.
constexpr cli::Command kWorld[] = {
    {.name = "list", .about = "Перечислить миры"},
    {.name = "show", .about = "Показать мир: описание, лор, героев, последние события", .args = kWorldShow},
    {.name = "lore", .about = "Дописать в лор мира", .args = kWorldLore},
    {.name = "portrait",
     .about = "Завести или переписать героя. Кастинг героя: варианты портрета, выбор и лист — кнопками человеку",
     .more = "Лицо героя утверждает человек: портрет и лист ложатся в мир только после его «утвердить», и все "
             "съёмки дальше берут героя по ним.",
     .args = kWorldPortrait},
    {.name = "character", .args = kWorldCharacter},
    {.name = "style",
     .about = "Задать общий вид серии: как она выглядит, какой палитрой и оптикой",
     .more = "Отсюда вид берут все ролики мира. Пока задать его было нечем, стиль каждый раз сочинялся заново — и "
             "сочинялся по единственному примеру, который агент видел.",
     .args = kWorldStyle},
};

// ---- dashboard --------------------------------------------------------------

constexpr Arg kDashboardSave[] = {
    {.id = "name", .value_name = "NAME", .required = true, .help = "Как назвать вкладку"},
    {.id = "file", .value_name = "FILE", .required = true, .help = "Файл с HTML"},
};
// `dashboard remove` takes exactly one positional name.
constexpr Arg kDashboardRemove[] = {{.id = "name", .value_name = "NAME", .required = true}};
// `many` on the only positional lets it take every remaining word: `dashboard show a b c` gives
// names = {a, b, c} in that order.
constexpr Arg kDashboardShow[] = {
    {.id = "names",
     .value_name = "NAMES",
     .required = true,
     .many = true,
     .help = "Имена страниц, в порядке слева направо"},
};
// `list` takes no arguments; its usage shows just "[OPTIONS]" for the built-in -h.
constexpr cli::Command kDashboard[] = {
    {.name = "save",
     .about = "Положить страницу на экран «Дашборды»",
     .more = "Файл с готовым HTML — целиком, со стилями и скриптом внутри: страница показывается в отдельной рамке "
             "и наружу за файлами не ходит.",
     .args = kDashboardSave},
    {.name = "list", .about = "Какие страницы уже есть"},
    {.name = "remove", .about = "Убрать страницу", .args = kDashboardRemove},
    {.name = "show",
     .about = "Вывести страницы на отдельный экран у человека",
     .more = "Сколько бы их ни назвали, приложение само разложит их по монитору: одна — во весь экран, две — рядом, "
             "больше — сеткой.",
     .args = kDashboardShow},
};

// ---- the subcommands --------------------------------------------------------

constexpr Arg kRevoke[] = {{.id = "fingerprint", .value_name = "FINGERPRINT", .required = true}};
// `потолок` and `попыток` are typed, so the parser refuses values like "abc" or "-1" before
// `build` runs. `default_text` only shows in help; `build` supplies the same "2" as its own
// fallback.
constexpr Arg kCompare[] = {
    {.id = "роль",
     .value_name = "РОЛЬ",
     .required = true,
     .help = "Работа из настройки моделей: «картинка.правка», «футаж.оживление»"},
    {.id = "просьба", .value_name = "ПРОСЬБА", .required = true, .help = "Один и тот же заказ для всех кандидатов"},
    {.id = "исходник",
     .form = F::Option,
     .value_name = "ИСХОДНИК",
     .help = "Исходник — картинка. Нужен там, где работа его требует"},
    {.id = "потолок",
     .form = F::Option,
     .value_name = "ПОТОЛОК",
     .type = T::Float,
     .default_text = "2",
     .help = "Дальше этого прогон не пойдёт. Задаётся заранее, а не по ходу"},
    {.id = "попыток",
     .form = F::Option,
     .value_name = "ПОПЫТОК",
     .type = T::Unsigned,
     .default_text = "2",
     .help = "Сколько раз пробовать одну модель, прежде чем записать отказ"},
    {.id = "куда", .form = F::Option, .value_name = "КУДА", .help = "Куда складывать файлы и таблицу"},
    {.id = "модель",
     .form = F::Option,
     .value_name = "МОДЕЛЬ",
     .many = true,
     .help = "Кого гонять. Не задано — всех кандидатов этой работы"},
};
// `script` is not required, so `reel --образец` alone is valid and `m.text("script")` gives "".
// Each of `manual` and `auto` names the other in `conflicts_with`, so giving both ends with a
// parse error instead of a command.
constexpr Arg kReel[] = {
    {.id = "script", .value_name = "SCRIPT", .help = "Файл сценария в JSON"},
    {.id = "world",
     .form = F::Option,
     .value_name = "WORLD",
     .help = "Мир, в котором снимаем: герои и лор попадут в кадры, а событие — в память мира"},
    {.id = "образец",
     .form = F::Flag,
     .help = "Напечатать образец сценария и выйти",
     .more = "Чтобы схему не приходилось вспоминать или искать строками в бинарнике: живой случай — режиссёр "
             "пятнадцать раз переставлял поля местами, догадываясь, какого типа палитра."},
    {.id = "manual",
     .form = F::Flag,
     .help = "Снимать по шагам: человек утверждает сюжет, выбирает опору каждого кадра, согласует оживление и "
             "принимает снятое — кнопками в телеграме",
     .conflicts_with = "auto"},
    {.id = "auto",
     .form = F::Flag,
     .help = "Снимать без остановок и прислать готовый ролик",
     .more = "Ни того, ни другого — выберет человек: карточка сюжета придёт ему с кнопками «вручную» и «сам».",
     .conflicts_with = "manual"},
};
// Takes the button data as one positional, in the `reel:<съёмка>:<вопрос>:<выбор>` form that the
// command's help names.
constexpr Arg kReelAnswer[] = {{.id = "data", .value_name = "DATA", .required = true, .help = "Данные кнопки"}};
// Both positionals are required, so `reel-fix 7` alone stops with a list of the missing `<TEXT>`.
constexpr Arg kReelFix[] = {
    {.id = "id", .value_name = "ID", .required = true, .help = "Номер съёмки — из кнопки или из `reel-status`"},
    {.id = "text", .value_name = "TEXT", .required = true, .help = "Что поменять, по-английски"},
};
// Typed Path: the parser skips its UTF-8 check for this value, so a directory name with any bytes
// goes through unchanged.
constexpr Arg kRunDir[] = {{.id = "dir", .value_name = "DIR", .type = T::Path, .required = true}};
// Every option here is read through `maybe`. An absent one becomes nullopt, while an empty given
// value such as `--файл=` stays an empty string.
constexpr Arg kПравка[] = {
    {.id = "файл",
     .form = F::Option,
     .value_name = "ФАЙЛ",
     .help = "Файл-исходник. Пусто — берётся последний из гостевого бота"},
    {.id = "просьба",
     .form = F::Option,
     .value_name = "ПРОСЬБА",
     .help = "Что сделать. Пусто — берётся последняя просьба гостя"},
    {.id = "модель", .form = F::Option, .value_name = "МОДЕЛЬ", .help = "Модель fal. Пусто — та, что сейчас в боте"},
};

// Rows follow the order of the `Command` alternatives. `build` tests names in this same order, and
// the last row, `правка`, is its fallthrough.
constexpr cli::Command kCommands[] = {
    {.name = "pair", .about = "Показать код и ждать ПК"},
    {.name = "serve", .about = "Поднять канал и принимать работу с узлов"},
    {.name = "devices", .about = "Кто сейчас в списке доверенных"},
    {.name = "revoke", .about = "Убрать устройство по отпечатку", .args = kRevoke},
    {.name = "setup", .about = "Поставить всё, что нужно мозгу: Node, раннтайм агента, локальные модели"},
    {.name = "status", .about = "Что установлено и что работает"},
    {.name = "manifest",
     .about = "Снимок установки: какой бинарь, какие скиллы, промпты, модели и миры",
     .more = "Без секретов: про ключи — только есть или нет. Для сверки с тем, что стоит у клиента: локальная копия "
             "репозитория о его маке не говорит ничего."},
    {.name = "update", .about = "Обновиться до версии из канала, если она отличается от текущей"},
    {.name = "install", .about = "Прописать в автозапуск: мак поднимает мозг сам, терминал не нужен"},
    {.name = "uninstall", .about = "Убрать из автозапуска"},
    {.name = "world",
     .about = "Миры: их читает и пополняет агент, когда его просят из телеграма",
     .more = "Отдельными командами, а не одной с флагами: агент вызывает их по описанию из умения, и чем проще "
             "вызов, тем меньше он ошибается.",
     .subcommands = kWorld},
    {.name = "spend", .about = "Куда ушли деньги: за сегодня и с начала месяца"},
    {.name = "compare",
     .about = "Прогнать один заказ по кандидатам и сложить результаты рядом",
     .more = "Выбор модели держался на подписях вроде «лучший из проверенных» — это чей-то вывод, а не результат: по "
             "нему не видно, на чём сравнивали, что вышло у остальных и во сколько обошёлся принятый вариант.",
     .args = kCompare},
    {.name = "queue",
     .about = "Досмотреть запросы к fal, поставленные в прошлый раз",
     .more = "Ролик — это несколько платных обращений подряд, и обрыв на середине раньше означал, что оплаченное "
             "потеряно: адреса опроса жили в памяти. Теперь они лежат на диске, и результат можно забрать, не платя "
             "заново."},
    {.name = "reel",
     .about = "Снять ролик по готовому сценарию",
     .more = "Сценарий пишет агент — он и есть режиссёр. Ambrel его не сочиняет, а исполняет: кадры на fal, склейка и "
             "озвучка местные.",
     .args = kReel},
    {.name = "reel-answer",
     .about = "Ответ человека на кнопку съёмки: `reel:<съёмка>:<вопрос>:<выбор>`",
     .more = "Кнопки ловит плагин Ambrel в раннтайме агента и зовёт эту команду. Нет плагина — агент получает строку "
             "`callback_data: reel:…` и передаёт её сюда как есть. Печатает одну строку JSON: что показать человеку "
             "и, если нужно, что передать агенту.",
     .args = kReelAnswer},
    {.name = "reel-fix", .about = "Поправка человека к опоре кадра: варианты перерисуются с ней", .args = kReelFix},
    {.name = "reel-status", .about = "Как идут съёмки: на каком шаге каждая и ждёт ли она человека"},
    {.name = "reel-run",
     .about = "Продолжить съёмку в каталоге. Так команды запускают саму съёмку",
     .hidden = true,
     .args = kRunDir},
    {.name = "cast-run", .about = "Продолжить кастинг героя в каталоге", .hidden = true, .args = kRunDir},
    {.name = "dashboard", .about = "Страницы дашбордов: их пишет агент, показывает Ambrel", .subcommands = kDashboard},
    {.name = "правка",
     .about = "Прогнать правку картинки — той же дорогой, что и гостевой бот",
     .more = "Нужна для разбора неудач: модели по-разному ведут себя на настоящем лице и на нарисованном, и проверять "
             "их надо на том самом снимке, из-за которого пришли с жалобой.",
     .args = kПравка},
};

// The root of the tree. The program name in usage lines comes from argv[0], not from this `name`.
constexpr cli::Command kTop{.name = "virezov", .about = "Ambrel на маке: мозг без окна", .subcommands = kCommands};

// Fails the build when a row or an alternative is added without the other. It compares counts
// only, not order.
static_assert(std::size(kCommands) == std::variant_size_v<Command>, "one table row per Command alternative");

// Keeps absent apart from given-but-empty: no `--куда` gives nullopt, and `--куда=` gives "".
std::optional<std::string> maybe(const cli::Matches& m, std::string_view id) {
  if (!m.has(id)) return std::nullopt;
  return m.text(id);
}

// `sub` is the second path entry. The parser ends a command that has sub-commands with an Exit and
// answers `help` itself, so a chosen `world` always carries one of its own sub-command names here.
WorldCommand world(const cli::Matches& m, std::string_view sub) {
  if (sub == "list") return {WorldCommand::List{}};
  if (sub == "show") return {WorldCommand::Show{m.text("name")}};
  if (sub == "lore") return {WorldCommand::Lore{m.text("name"), m.text("text")}};
  if (sub == "portrait")
    return {WorldCommand::Portrait{m.text("world"), m.text("name"), m.text("about"), m.has("заново")}};
  if (sub == "character")
    return {WorldCommand::Character{m.text("world"), m.text("name"), m.text("appearance"), m.text("wardrobe")}};
  // Reached only for `style`, the last name left in kWorld.
  return {WorldCommand::Style{m.text("world"), m.text("look"), m.text("palette"), m.text("camera"), m.text("avoid")}};
}

DashboardCommand dashboard(const cli::Matches& m, std::string_view sub) {
  if (sub == "save") return {DashboardCommand::Save{m.text("name"), m.text("file")}};
  if (sub == "list") return {DashboardCommand::List{}};
  if (sub == "remove") return {DashboardCommand::Remove{m.text("name")}};
  // Reached only for `show`.
  return {DashboardCommand::Show{m.all("names")}};
}

// The parser has checked every value already; what it let through converts.
Command build(const cli::Matches& m) {
  std::string_view name = m.path.at(0);
  if (name == "pair") return Pair{};
  if (name == "serve") return Serve{};
  if (name == "devices") return Devices{};
  if (name == "revoke") return Revoke{m.text("fingerprint")};
  if (name == "setup") return Setup{};
  if (name == "status") return Status{};
  if (name == "manifest") return Manifest{};
  if (name == "update") return Update{};
  if (name == "install") return Install{};
  if (name == "uninstall") return Uninstall{};
  if (name == "world") return world(m, m.path.at(1));
  if (name == "spend") return Spend{};
  // The parser has already refused any value these converters cannot read, and the fallback "2"
  // parses, so each dereferenced optional holds a number here.
  if (name == "compare")
    return Compare{.роль = m.text("роль"),
                   .просьба = m.text("просьба"),
                   .исходник = maybe(m, "исходник"),
                   .потолок = *cli::to_float(m.text("потолок", "2")),
                   .попыток = *cli::to_unsigned(m.text("попыток", "2")),
                   .куда = maybe(m, "куда"),
                   .модель = m.all("модель")};
  if (name == "queue") return Queue{};
  if (name == "reel")
    return Reel{.script = m.text("script"),
                .world = maybe(m, "world"),
                .образец = m.has("образец"),
                .manual = m.has("manual"),
                .auto_ = m.has("auto")};
  if (name == "reel-answer") return ReelAnswer{m.text("data")};
  if (name == "reel-fix") return ReelFix{m.text("id"), m.text("text")};
  if (name == "reel-status") return ReelStatus{};
  if (name == "reel-run") return ReelRun{m.text("dir")};
  if (name == "cast-run") return CastRun{m.text("dir")};
  if (name == "dashboard") return dashboard(m, m.path.at(1));
  // The fallthrough, which `правка`, the last table row, reaches.
  return Правка{maybe(m, "файл"), maybe(m, "просьба"), maybe(m, "модель")};
}

}  // namespace

// The same tree that `parse` walks; the fuzz target reads it to write a choice back as a command
// line.
const cli::Command& Cli::definition() { return kTop; }

std::variant<Cli, cli::Exit> Cli::try_parse(std::span<const std::string> args) {
  auto parsed = cli::parse(kTop, args);
  // Help requests and parse errors return as Exit without building a command.
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) return std::move(*exit);
  return Cli{build(std::get<cli::Matches>(parsed))};
}

Cli Cli::parse(int argc, char** argv) {
  // argv[0] is kept: the parser takes the program name from it and reads the tokens starting at
  // index 1.
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = try_parse(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<cli::Exit>(parsed);
  // Status 0 means help that was asked for, printed on stdout. Errors and the help shown for a
  // missing sub-command carry status 2 and go to stderr.
  if (exit.status == 0) common::out::line(exit.text);
  else common::out::err(exit.text);
  // The process ends here on any Exit, so a caller of `parse` only ever receives a built `Cli`.
  std::exit(exit.status);
}

}  // namespace virezov
