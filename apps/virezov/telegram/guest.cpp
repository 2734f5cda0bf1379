#include "telegram/guest.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/workshop/sample.hpp"
#include "telegram/owner.hpp"

namespace virezov {

namespace guestbot = dedivu_duze::guestbot;
namespace config = dedivu_duze::config;
namespace secrets = dedivu_duze::secrets;

namespace {

// The people list of the settings file, shared by every update read while
// the file stays as it was: it is read again only when another file is in
// its place (a save replaces it) or its size or modification time changed.
// An unreadable file gives an empty list until it changes. Thread-safe.
class PeopleOfFile {
 public:
  explicit PeopleOfFile(std::filesystem::path file) : file_(std::move(file)) {}

  std::shared_ptr<const dedivu_duze::people::People> get() {
    std::lock_guard g(m_);
    auto now = look();
    if (!now || !read_ || *now != stamp_) {
      dedivu_duze::people::People people;
      try {
        people = config::Config::load(file_).who_can();
      } catch (const std::exception&) {
        // Unreadable settings: nobody is known until the file changes.
      }
      people_ = std::make_shared<const dedivu_duze::people::People>(std::move(people));
      read_ = now.has_value();
      if (now) stamp_ = *now;
    }
    return people_;
  }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> look() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size,
                 std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  const std::filesystem::path file_;
  std::mutex m_;
  bool read_ = false;
  Stamp stamp_;
  std::shared_ptr<const dedivu_duze::people::People> people_;
};

}  // namespace

dedivu_duze::guestprompt::Мастерская workshop(const dedivu_duze::context::Context& context) {
  const auto& paths = context.paths;
  dedivu_duze::guestprompt::Мастерская m;
  m.queue = dedivu_duze::fal::queue(context);
  m.text.state = paths.state;
  m.text.anthropic_api = context.services.anthropic;
  m.text.openai_api = context.services.openai;
  m.text.client = context.http.factory();
  m.text.clock = &context.clock;
  m.runtime = paths.runtime;
  m.temp = paths.temp;
  return m;
}

guestbot::Setup guest_setup(const dedivu_duze::context::Context& context, guestbot::Handler handle) {
  const auto& paths = context.paths;
  guestbot::Setup setup;
  setup.api = owner_api(context);
  setup.last_dir = guestbot::last_dir(paths.state);
  setup.token = [state = paths.state]() -> std::optional<std::string> {
    auto found = secrets::lookup(state, "GUEST_BOT_TOKEN");
    if (found.kind != secrets::Lookup::Kind::Found) return std::nullopt;
    return std::move(found.value);
  };
  // Looked at for every update, so edits of the people list apply from the
  // next one on; read again only when the file changed.
  setup.people = [file = std::make_shared<PeopleOfFile>(paths.settings_file())] { return file->get(); };
  setup.handle = std::move(handle);
  setup.workshop = std::make_shared<const dedivu_duze::guestprompt::Мастерская>(workshop(context));
  return setup;
}

std::string keep_guests(const common::json::Json& payload, const std::filesystem::path& settings_file) {
  dedivu_duze::people::People people;
  try {
    auto list = payload.is_object() ? payload.find("people") : payload.end();
    if (!payload.is_object() || list == payload.end()) return "список гостей не разобрался";
    // The strict reader: a list with one bad person is refused whole.
    people = dedivu_duze::people::read_people(common::json::parse(list->dump()));
  } catch (const std::exception&) {
    return "список гостей не разобрался";
  }
  try {
    config::Config::edit(settings_file, [&](config::Config& settings) {
      settings.telegram_allow_from = people.ids();
      settings.people = people;
    });
  } catch (const std::exception& e) {
    return fmt::format("список гостей не записался: {}", e.what());
  }
  return fmt::format("гостей на маке: {}", people.list.size());
}

void guest_bot(dedivu_duze::context::Context context, guestbot::Handler handle) {
  const guestbot::Setup setup = guest_setup(context, std::move(handle));
  for (;;) guestbot::serve(setup);
}

common::work::Kinds guest_kinds(std::filesystem::path settings_file) {
  auto keep = [file = std::move(settings_file)](const common::json::Json& payload) {
    return keep_guests(payload, file);
  };
  return {{"guests.set", common::work::answering(std::move(keep))}};
}

}  // namespace virezov
