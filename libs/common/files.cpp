#include "common/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace common::files {

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

}  // namespace

std::optional<std::string> read_if_exists(const fs::path& path) {
  Fd f = Fd::open(path, O_RDONLY);
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open", path);
  }
  std::string out;
  if (int err = io::read_to_end(f.get(), out)) {
    errno = err;
    throw_errno("cannot read", path);
  }
  return out;
}

std::string read(const fs::path& path) {
  auto out = read_if_exists(path);
  if (!out) {
    errno = ENOENT;
    throw_errno("cannot open", path);
  }
  return std::move(*out);
}

std::string_view skip_bom(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string display(const fs::path& path) { return unicode::lossy(path.native()); }

void ensure_dir(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  ensure_dir(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw_errno("cannot create folder", dir);
}

fs::path claim_dir(const fs::path& parent, std::string_view name, mode_t mode) {
  for (unsigned n = 1;; ++n) {
    fs::path dir = parent / (n == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), mode) == 0) return dir;
    if (errno != EEXIST) throw_errno("cannot create folder", dir);
  }
}

void sync_dir(const fs::path& dir) {
  Fd d = Fd::open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!d) throw_errno("cannot open folder", dir);
  if (::fsync(d.get()) != 0 && errno != EINVAL) throw_errno("cannot sync folder", dir);
}

void ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  ensure_dir(dir.parent_path(), 0700);
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw_errno("cannot create folder", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw_errno("cannot examine folder", dir);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    throw_errno("cannot create folder", dir);
  }
  // A folder of another owner cannot be changed by us; what it lets others
  // see is then that owner's choice.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), st.st_mode & 07700);
}

namespace {

// The temporary sibling's name: the target's, then ".tmp", the writer's pid,
// "-" and a number unique within the process.
fs::path temporary_for(const fs::path& path) {
  static std::atomic<std::uint64_t> next{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp{}-{}", ::getpid(), next.fetch_add(1));
  return tmp;
}

// The writer's pid when `name` is one of our temporary siblings:
// "{name}.tmp{pid}-{n}", or "{name}.tmp{pid}" as older versions named them.
std::optional<pid_t> temporary_writer(std::string_view name) {
  auto at = name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + 4);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view pid = rest.substr(0, rest.find('-'));
  if (!digits(pid)) return std::nullopt;
  if (pid.size() < rest.size() && !digits(rest.substr(pid.size() + 1))) return std::nullopt;
  long long value = std::stoll(std::string(pid));
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

std::size_t sweep_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto writer = temporary_writer(it->path().filename().native());
    if (!writer || *writer == ::getpid()) continue;
    // A pid that is alive may be another writer at work (or a reused pid):
    // its file is left for a later sweep.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    std::error_code not_regular;
    if (!it->is_regular_file(not_regular)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void write_private(const fs::path& path, std::string_view bytes) { write_private(path, {bytes}); }

void write_private(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  ensure_private_dir(path.parent_path());
  // write_atomic keeps an existing file's mode; a private file must not.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) throw_errno("cannot set mode of", path);
  Replacement r(path, 0600);
  for (std::string_view piece : pieces) r.write(piece);
  r.commit();
}

void write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  Replacement r(path, mode);
  r.write(bytes);
  r.commit();
}

void write_atomic(const fs::path& path, const Temporary& through, std::string_view bytes, mode_t mode) {
  Replacement r(path, through, mode);
  r.write(bytes);
  r.commit();
}

void write_shared(const fs::path& path, std::string_view bytes) {
  Replacement r(path, 0666, Replacement::Umask::Applied);
  r.write(bytes);
  r.commit();
}

namespace {

// Makes the target's folders and gives the mode of the target when it exists.
std::optional<mode_t> prepare_target(const fs::path& path) {
  ensure_dir(path.parent_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// The caller's temporary beside the target; a name that would leave the
// folder or stand for the target itself is refused before anything is made.
fs::path named_temporary(const fs::path& path, const Temporary& through) {
  const std::string& name = through.name;
  fs::path tmp = path.parent_path() / fs::path(name);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos || fs::path(name) == path.filename()) {
    errno = EINVAL;
    throw_errno("cannot write through", tmp);
  }
  return tmp;
}

}  // namespace

Replacement::Replacement(const fs::path& path, const Temporary& through, mode_t mode)
    : path_(path), tmp_(named_temporary(path, through)), mode_(prepare_target(path).value_or(mode)) {
  // Truncated, not created exclusively: what a crashed write left under the
  // name is this write's to replace.
  f_ = Fd::open(tmp_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!f_) throw_errno("cannot create", tmp_);
}

Replacement::Replacement(const fs::path& path, mode_t mode, Umask umask) : path_(path) {
  const auto existing = prepare_target(path);
  mode_ = existing.value_or(mode);
  const bool less_umask = !existing && umask == Umask::Applied;
  // A name can be taken only by a file a crashed process of the same pid left.
  for (int tries = 0; !f_; ++tries) {
    tmp_ = temporary_for(path_);
    f_ = Fd::open(tmp_, O_WRONLY | O_CREAT | O_EXCL, less_umask ? mode : 0600);
    if (!f_ && (errno != EEXIST || tries == 100)) throw_errno("cannot create", tmp_);
  }
  // The system made the sibling with the umask taken off; reading the mode
  // back is the one way to learn it without changing the umask of the
  // whole process.
  if (less_umask) {
    struct stat st {};
    if (::fstat(f_.get(), &st) != 0) fail("cannot examine");
    mode_ = st.st_mode & 07777;
  }
}

Replacement::~Replacement() {
  if (f_) ::unlink(tmp_.c_str());
}

void Replacement::fail(const char* what) {
  int saved = errno;
  f_.reset();
  ::unlink(tmp_.c_str());
  errno = saved;
  throw_errno(what, tmp_);
}

void Replacement::write(std::string_view bytes) {
  if (!f_) throw std::logic_error("a replacement written after its commit or failure");
  if (int err = io::write_all(f_.get(), bytes)) {
    errno = err;
    fail("cannot write");
  }
}

void Replacement::commit() {
  if (!f_) throw std::logic_error("a replacement committed twice or after a failure");
  if (::fchmod(f_.get(), mode_) != 0) fail("cannot set mode of");
  if (::fsync(f_.get()) != 0) fail("cannot sync");
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) fail("cannot rename");
  f_.reset();
  sync_dir(path_.parent_path());
}

void write_new(const fs::path& path, std::string_view bytes, mode_t mode) {
  Fd f = Fd::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!f) throw_errno("cannot create", path);
  if (int err = io::write_all(f.get(), bytes)) {
    ::unlink(path.c_str());
    errno = err;
    throw_errno("cannot write", path);
  }
}

WorkDir::WorkDir(const fs::path& parent, std::string_view label) {
  std::string pattern = (parent / fs::path(fmt::format("{}-XXXXXX", label))).native();
  if (!::mkdtemp(pattern.data())) throw_errno("cannot create folder", pattern);
  path_ = std::move(pattern);
}

WorkDir::WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}

WorkDir::~WorkDir() { remove(); }

void WorkDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;  // see the header: nothing to do about it on the way out
  fs::remove_all(path_, ignored);
  path_.clear();
}

fs::path WorkDir::write(std::string_view name, std::string_view bytes) const {
  fs::path file = *this / name;
  write_new(file, bytes);
  return file;
}

fs::path set_aside(const fs::path& path, std::int64_t seconds) {
  const std::string base = fmt::format("{}.unreadable-{}", path.filename().string(), seconds);
  fs::path aside = path.parent_path() / base;
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n)
    aside = path.parent_path() / fmt::format("{}-{}", base, n);
  fs::rename(path, aside);
  return aside;
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::optional<fs::path> inside(const fs::path& dir, std::string_view name) {
  if (!safe_name(name)) return std::nullopt;
  return dir / fs::path(std::string(name));
}

Lock::Error::Error(Step step, int err, const std::string& what)
    : std::system_error(err, std::generic_category(), what), step_(step) {}

Lock::Lock(const fs::path& path, mode_t mode, Leave file) : Lock(path, mode, file, true) {}

Lock::Lock(const fs::path& path, mode_t mode, Leave file, bool wait, On on) : path_(path), leave_(file) {
  const int flags = on == On::Folder ? O_RDONLY | O_DIRECTORY : O_RDWR | O_CREAT;
  for (;;) {
    fd_ = Fd::open(path, flags, mode);
    if (!fd_) throw Error(Step::Open, errno, fmt::format("cannot open lock {}", path.string()));
    int rc;
    while ((rc = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      fd_.reset();
      if (err == EWOULDBLOCK && !wait) return;
      throw Error(Step::Lock, err, fmt::format("cannot lock {}", path.string()));
    }
    if (leave_ == Leave::Kept) return;
    // The previous holder may have removed the file while this one waited:
    // the lock counts only on the file the path names now.
    struct stat held {
    }, named{};
    if (::fstat(fd_.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return;
    fd_.reset();
  }
}

std::optional<Lock> Lock::try_take(const fs::path& path, mode_t mode) {
  Lock lock(path, mode, Leave::Kept, false);
  if (!lock.held()) return std::nullopt;
  return lock;
}

Lock Lock::folder(const fs::path& dir) { return Lock(dir, 0, Leave::Kept, true, On::Folder); }

std::optional<Lock> Lock::try_folder(const fs::path& dir) {
  Lock lock(dir, 0, Leave::Kept, false, On::Folder);
  if (!lock.held()) return std::nullopt;
  return lock;
}

void Lock::record(std::string_view text) {
  if (::ftruncate(fd_.get(), 0) != 0) throw_errno("cannot write", path_);
  if (int err = io::pwrite_all(fd_.get(), text, 0)) {
    errno = err;
    throw_errno("cannot write", path_);
  }
}

Lock::Lock(Lock&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)), leave_(o.leave_) {}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    leave_ = o.leave_;
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() {
  if (!fd_) return;
  // Removed while still held, so nobody takes the lock on a file about to go.
  if (leave_ == Leave::Removed) ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace common::files
