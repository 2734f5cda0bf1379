#include "update.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "platform/exe.hpp"

namespace virezov {

namespace {

namespace net = dedivu_duze::net;
using namespace std::chrono_literals;

constexpr auto kRequestLimit = 300s;
// Far above any build of ours, sanitised ones included.
constexpr std::uint64_t kExecutableLimit = std::uint64_t{1} << 30;

[[noreturn]] void fail_errno(std::string_view what, const fs::path& path, int err) {
  throw UpdateError(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// GET `url`; anything but a 2xx answer is an error.
std::string fetch(net::Client& client, const std::string& url) {
  auto r = client.get(url);
  if (r.status < 200 || r.status > 299)
    throw UpdateError(fmt::format("сервер обновлений ответил {} на {}", r.status, url));
  return std::move(r.body);
}

// Creates or truncates `path`, writes `bytes` and fsyncs it.
void write_synced(const fs::path& path, std::string_view bytes) {
  try {
    common::io::write_synced(path, bytes, 0600);
  } catch (const std::system_error& e) {
    fail_errno("не записать", path, e.code().value());
  }
}

// Keeps the old executable as "bak", replacing an older one. A hard link
// costs nothing and leaves the executable's path untouched; where the file
// system has none, a copy does. Failures are ignored: the backup is a comfort,
// not a condition of the update.
void back_up(const fs::path& executable, const fs::path& bak) {
  std::error_code ec;
  fs::remove(bak, ec);
  if (::link(executable.c_str(), bak.c_str()) == 0) return;
  fs::copy_file(executable, bak, fs::copy_options::overwrite_existing, ec);
}

}  // namespace

std::string update_url(const dedivu_duze::config::Config& settings, std::string_view host) {
  return fmt::format("https://{}/{}/virezov", host, dedivu_duze::config::tag(settings.channel));
}

std::string digest(const fs::path& path) { return common::Sha256::hex_of_file(path); }

std::string published_digest(std::string_view body) {
  std::string text = common::unicode::lossy(body);
  std::string_view rest = text;
  std::string word;
  while (!rest.empty()) {
    auto d = common::unicode::decode(rest);
    bool space = d.valid && common::unicode::white_space(d.code);
    if (space && !word.empty()) break;
    if (!space) word.append(rest.substr(0, d.length));
    rest.remove_prefix(d.length);
  }
  return word;
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Fold "A".."F" to lower case without a branch on the bytes.
  auto fold = [](unsigned char c) -> unsigned {
    unsigned upper_hex = static_cast<unsigned>(c - 'A') < 6u;
    return c | (upper_hex << 5);
  };
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= fold(static_cast<unsigned char>(a[i])) ^ fold(static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::optional<std::string> update_now(const dedivu_duze::config::Config& settings,
                                      const dedivu_duze::context::Context& context, const UpdateOptions& options) {
  auto step = [&](UpdateStep s) {
    if (options.after_step) options.after_step(s);
  };
  const std::string url = update_url(settings, context.services.update_host);
  // "https:///stable/virezov" would be read as the host "stable": ask nobody.
  if (url.starts_with("https:///")) throw UpdateError("адрес сервера обновлений пуст: AMBREL_HOST задан пустым");

  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    try {
      executable = platform::executable_path();
    } catch (const std::system_error& e) {
      throw UpdateError(fmt::format("не найти свой исполняемый файл: {}", e.what()));
    }
  }

  fs::path fresh = executable;
  fresh.replace_extension("new");
  fs::path bak = executable;
  bak.replace_extension("bak");
  // An executable named "*.new" or "*.bak" would be written over or removed.
  if (fresh == executable || bak == executable || executable.extension() == ".lock")
    throw UpdateError(fmt::format("{}: имя исполняемого файла совпадает с именем его временной или запасной копии",
                                  executable.string()));

  std::string local;
  try {
    local = digest(executable);
  } catch (const std::system_error&) {
    // Unreadable: it differs from any published digest.
  }

  auto client = context.http.https(kRequestLimit);
  client.set_limit(kExecutableLimit);
  std::string published = published_digest(fetch(client, url + ".sha256"));
  if (published.empty() || same_digest(published, local)) return std::nullopt;

  std::string body = fetch(client, url);
  step(UpdateStep::Downloaded);

  // Two updates of one executable (the daemon's and a one-shot `update`) take
  // turns from here; the second finds the new executable in place.
  fs::path lock_path = executable;
  lock_path.replace_extension("lock");
  std::optional<common::files::Lock> lock;
  try {
    lock.emplace(lock_path, 0600, common::files::Lock::Leave::Removed);
  } catch (const std::exception& e) {
    throw UpdateError(fmt::format("не взять {}: {}", lock_path.string(), e.what()));
  }
  try {
    if (same_digest(published, digest(executable))) return std::nullopt;
  } catch (const std::system_error&) {
  }

  write_synced(fresh, body);
  body = {};
  step(UpdateStep::Written);

  std::string got;
  try {
    got = digest(fresh);
  } catch (const std::system_error& e) {
    throw UpdateError(fmt::format("не прочитать {}: {}", fresh.string(), e.code().message()));
  }
  if (!same_digest(got, published)) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw UpdateError("скачанный файл не сошёлся по хешу");
  }
  if (::chmod(fresh.c_str(), 0755) != 0) fail_errno("не сделать исполняемым", fresh, errno);
  step(UpdateStep::Checked);

  back_up(executable, bak);
  step(UpdateStep::BackedUp);

  if (::rename(fresh.c_str(), executable.c_str()) != 0)
    throw UpdateError(
        fmt::format("не поставить {} на место {}: {}", fresh.string(), executable.string(), std::strerror(errno)));
  try {
    common::files::sync_dir(executable.parent_path().empty() ? fs::path(".") : executable.parent_path());
  } catch (const std::exception&) {
    // The rename is done; only its durability across a power cut is in doubt.
  }
  step(UpdateStep::Replaced);
  return got.substr(0, 12);
}

void restart_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

void self_update(dedivu_duze::config::Config settings, dedivu_duze::context::Context context,
                 const std::function<bool()>& queue_holds_work, const std::function<void()>& restart,
                 const UpdateOptions& options) {
  for (;;) {
    context.clock.sleep_for(self_update_period);
    if (queue_holds_work()) continue;
    std::optional<std::string> version;
    try {
      version = update_now(settings, context, options);
    } catch (const std::exception& e) {
      common::out::line("обновление не вышло: {}", common::out::message(e));
      continue;
    }
    if (version) {
      common::out::line("обновился до {}, перезапускаюсь", *version);
      restart();
    }
  }
}

}  // namespace virezov
