// `правка`: a guest's picture edit replayed from the command line, on the
// photo and request a guest sent, with the model the owner names.
#include <system_error>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/media/checks.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/telegram/guestbot.hpp"
#include "dedivu_duze/workshop/guestprompt.hpp"
#include "telegram/guest.hpp"

namespace virezov {

namespace {

namespace fal = dedivu_duze::fal;
namespace files = common::files;
namespace guestprompt = dedivu_duze::guestprompt;

constexpr std::string_view kModel = "fal-ai/nano-banana/edit";

// A value given but blank counts as not given: the help promises the last one then.
std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v || common::unicode::trim(*v).empty()) return std::nullopt;
  return v;
}

// The guest folder whose request was written last: the last guest edit. The
// last-edit folder itself when no guest folder holds a request, so that the
// failure texts name the files looked for.
fs::path last_edit(const fs::path& last) {
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const fs::path& guest : files::entries(last)) {
    std::error_code e;
    auto t = fs::last_write_time(guest / "просьба.txt", e);
    if (e) continue;
    if (!best || t > best_time) {
      best = guest;
      best_time = t;
    }
  }
  return best.value_or(last);
}

std::string reason(const std::exception& e) {
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
  return e.what();
}

// The result's name: every "-" and "/" of the model id made "_".
std::string result_name(std::string_view model) {
  std::string name(model);
  for (char& c : name)
    if (c == '-' || c == '/') c = '_';
  return fmt::format("проверка-{}.jpg", name);
}

}  // namespace

void правка(const Context& context, const std::optional<std::string>& файл, const std::optional<std::string>& просьба,
            const std::optional<std::string>& модель) {
  const fs::path& state = context.paths.state;
  const fs::path last = dedivu_duze::guestbot::last_dir(state);
  const fs::path guest = (given(файл) && given(просьба)) ? last : last_edit(last);

  const fs::path file = given(файл) ? fs::path(*файл) : guest / "исходник.jpg";
  std::string picture;
  try {
    picture = files::read(file);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("не читается {}: {}", files::display(file), reason(e)));
  }
  std::string request;
  if (given(просьба)) {
    request = *просьба;
  } else {
    try {
      request = files::read(guest / "просьба.txt");
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("нет прошлой просьбы: {}", e.what()));
    }
  }

  const guestprompt::Мастерская m = workshop(context);
  const std::string prompt = guestprompt::image(state, guestprompt::understand(m.text, request));
  const std::string model = given(модель).value_or(std::string(kModel));
  common::out::line("просьба: {}", request);
  common::out::line("перевод: {}", prompt);
  common::out::line("модель:  {}", model);

  const std::string key = fal::key(state);
  const std::string uri = fal::data_uri(picture, "image/jpeg");
  picture.clear();
  common::json::Json input = common::json::Json::object();
  input["prompt"] = prompt;
  input["image_url"] = uri;
  input["image_urls"] = common::json::Json::array({uri});
  input["safety_tolerance"] = "6";
  // Paid and booked here, whatever happens to the result afterwards.
  const std::string url = fal::run_for(m.queue, key, model, input, dedivu_duze::spend::Source::Images,
                                       "проверка правки");

  const fs::path out = last / result_name(model);
  // The folder is the guest bot's; it is not made here.
  if (std::error_code ec; !fs::is_directory(last, ec))
    throw std::runtime_error(fmt::format("{}: {}", files::display(out),
                                         std::make_error_code(std::errc::no_such_file_or_directory).message()));
  fal::download(m.queue, url, out);
  common::out::line("вышло:   {}", files::display(out));
  common::out::line("пустой:  {}", guestprompt::looks_blank(files::read(out), m.runtime, m.temp) ? "true" : "false");
}

}  // namespace virezov
