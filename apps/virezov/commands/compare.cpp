// `compare`: one request through every candidate of a task, the results laid
// out as files beside a table. The run itself is dedivu_duze::compare; this
// reads the source picture, picks the folder and prints.
#include <system_error>

#include "commands/commands.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "dedivu_duze/workshop/compare.hpp"
#include "telegram/guest.hpp"

namespace virezov {

namespace compare = dedivu_duze::compare;

void compare_command(const Config& settings, const Context& context, const Compare& args) {
  std::optional<std::string> source;
  if (args.исходник) {
    std::string bytes;
    try {
      bytes = common::files::read(*args.исходник);
    } catch (const std::system_error& e) {
      throw std::runtime_error(fmt::format("не читается {}: {}", *args.исходник, e.code().message()));
    }
    source = dedivu_duze::fal::data_uri(bytes, compare::тип_исходника(bytes));
  }

  std::string role_part = args.роль;
  for (char& c : role_part)
    if (c == '.') c = '-';
  const fs::path folder = args.куда ? fs::path(*args.куда)
                                    : settings.data_dir / "сравнения" /
                                          fmt::format("{}-{}", role_part, dedivu_duze::spend::now(context.clock));

  common::out::line("сравниваю «{}» — потолок {:.2f} $, попыток на модель {}", args.роль, args.потолок, args.попыток);
  const auto result = compare::прогнать(
      workshop(context), {args.роль, args.модель, args.просьба, folder, std::move(source), args.потолок, args.попыток});
  common::out::line(compare::таблица(result));
  common::out::line("файлы и таблица: {}", common::files::display(folder));
}

}  // namespace virezov
