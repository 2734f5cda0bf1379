// File helpers every module shares.
//
// `write_atomic` is the one way state files are replaced: a temporary sibling is
// written and fsynced, renamed over the target, and the folder is fsynced, so a
// reader sees either the old or the new content, also after a power cut. The
// target's mode is kept when it exists; otherwise `mode` applies. The
// temporary sibling, "{name}.tmp{pid}-{n}", is created exclusively under a
// name no other writer uses; `sweep_temporaries` removes those that a process
// which has ended (a crash) left behind.
//
// Where a file's temporary has a fixed name of its own (a record written
// through "{name}.часть"), the caller gives that name (`Temporary`): the same
// write, fsync and rename go through it, a leftover of a crash is truncated and
// overwritten by the next write, and so a crash leaves at most that one file
// beside the target. A fixed name is shared by every writer of the file, so
// the caller keeps two writers apart (a `Lock`).
//
// Private state (everything in the state folder: queue items, uploads, keys,
// trust, settings, the ledger, tickets, guest records, jobs) lives in 0700
// folders (`ensure_private_dir`) as 0600 files (`write_private`).
//
// A call that needs scratch files gets a `WorkDir` of its own: a fresh 0700
// folder that no other call or local user shares, removed on every path out.
//
// `safe_name` is the one checker for names that come from outside and become a
// path inside a folder (uploads, dashboards, shoots, recordings). World and
// hero names become file names through the worlds module's own mapping,
// which takes any name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

#include "common/fd.hpp"

namespace common::files {

namespace fs = std::filesystem;

// Whole file as bytes; throws std::system_error (with the path) when it cannot be read.
std::string read(const fs::path& path);
// Like `read`, but a missing file is std::nullopt.
std::optional<std::string> read_if_exists(const fs::path& path);
// Drops every leading U+FEFF (EF BB BF).
std::string_view skip_bom(std::string_view text);
// The path's bytes as people are shown them: `unicode::lossy`.
std::string display(const fs::path& path);

// The file name, in the target's own folder, that an atomic write goes
// through instead of a unique one: one path component, neither "." nor ".."
// nor the target's own name (std::system_error EINVAL otherwise). It is opened
// without following a symbolic link, so a link planted under the name is
// refused (ELOOP) rather than written through.
struct Temporary {
  std::string name;
};

// The most bytes one file name may take on the file systems the system
// writes to.
inline constexpr std::size_t kNameMax = 255;
// The most bytes `write_atomic` and `Replacement` add to a file's name for
// its temporary sibling: ".tmp", the pid, "-" and the count, each number at
// its widest. A name that ends a file name must leave this much room.
inline constexpr std::size_t kTemporarySuffixMax = 4 + (std::numeric_limits<pid_t>::digits10 + 1) + 1 +
                                                   (std::numeric_limits<std::uint64_t>::digits10 + 1);

// Creates the parent folders (mode 0777 before umask) and replaces `path` atomically.
void write_atomic(const fs::path& path, std::string_view bytes, mode_t mode = 0644);
// The same through the caller's temporary name, created or truncated.
void write_atomic(const fs::path& path, const Temporary& through, std::string_view bytes, mode_t mode = 0644);
// `write_atomic` for files that people keep and edit by hand (a world's
// records): a new file gets 0666 less the process umask, as one created in
// place would; an existing one keeps its mode.
void write_shared(const fs::path& path, std::string_view bytes);
// `write_atomic` in pieces, for content that is never held in memory whole (a
// download): the parent folders and the temporary sibling are made at
// construction, `write` appends to the sibling, and `commit` syncs it and
// renames it over `path`. Dropped without a commit or after a failure, the
// sibling (a named one too) is removed and `path` stays as it was. A process
// that ends on the way leaves the sibling: a unique one for
// `sweep_temporaries`, a named one for the next write to overwrite. Throws
// std::system_error with the path.
class Replacement {
 public:
  // What a new file's mode is: `mode` as given, or `mode` less the umask.
  enum class Umask { Ignored, Applied };
  explicit Replacement(const fs::path& path, mode_t mode = 0644, Umask umask = Umask::Ignored);
  Replacement(const fs::path& path, const Temporary& through, mode_t mode = 0644);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  [[noreturn]] void fail(const char* what);

  fs::path path_, tmp_;
  mode_t mode_;
  Fd f_;
};
// `write_atomic` that leaves the file 0600 whatever mode it had before, in a
// folder made private as `ensure_private_dir` does (a private file in a folder
// that others may list and enter would say what it holds by its name).
void write_private(const fs::path& path, std::string_view bytes);
// The same for a text given in pieces, written one after another, so that a
// large file is not joined in memory first.
void write_private(const fs::path& path, std::initializer_list<std::string_view> pieces);
// Removes the temporary siblings of `write_atomic` in `dir` whose writing
// process no longer runs. Returns how many were removed; a folder that cannot
// be listed is left alone.
std::size_t sweep_temporaries(const fs::path& dir);
// The entries of a folder in listing order; entries that cannot be read and
// a folder that cannot be listed (a missing one too) give nothing.
std::vector<fs::path> entries(const fs::path& dir);
// fsync of a folder, so a rename or a new file in it is durable.
void sync_dir(const fs::path& dir);
// Creates the folder and its missing parents with the given mode.
void ensure_dir(const fs::path& dir, mode_t mode = 0777);
// A new folder of its own in `parent` (which must exist): "{name}", or the
// first of "{name}-2", "{name}-3", ... that does not exist, claimed by making
// it with `mode` before the umask. Two callers never get the same folder, so
// what one puts there is never replaced by the other's. Throws
// std::system_error with the path.
fs::path claim_dir(const fs::path& parent, std::string_view name, mode_t mode = 0777);
// Creates the folder 0700 (missing parents 0700 too) and takes group and
// other access away from one that exists.
void ensure_private_dir(const fs::path& dir);

// Creates `path` as a new file (never one that exists, never through a
// symbolic link) with `mode` before the umask and writes `bytes` into it. On a
// failure the partly written file is removed. Throws std::system_error.
void write_new(const fs::path& path, std::string_view bytes, mode_t mode = 0600);

// A scratch folder private to one call: "{label}-XXXXXX" made by mkdtemp (mode
// 0700) in `parent`, so its name is unique and nobody else can have made it
// in advance or linked it elsewhere. It is removed with everything in it when
// the object goes; a failure to remove is ignored, since nothing can be done
// about it on the way out and the next call takes a new name anyway.
class WorkDir {
 public:
  // Throws std::system_error when the folder cannot be made.
  WorkDir(const fs::path& parent, std::string_view label);
  ~WorkDir();
  WorkDir(WorkDir&& o) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / fs::path(std::string(name)); }
  // `write_new` of the file `name` inside the folder; returns its path.
  fs::path write(std::string_view name, std::string_view bytes) const;
  // Removes the folder now (what the destructor does).
  void remove();

 private:
  fs::path path_;
};

// Moves a state file that could not be read out of the way before its
// replacement is written, so a person's hand-edited content is never lost:
// renamed to "<name>.unreadable-<seconds>" beside it ("-2", "-3", ... added
// when that exists already). Returns the new path; throws std::system_error.
fs::path set_aside(const fs::path& path, std::int64_t seconds);

// A name that may become one path component: not empty, no "/", "\", NUL,
// no leading "." (so neither "." nor ".."). "a..b" is an ordinary name.
// Returns false for anything else.
bool safe_name(std::string_view name);
// `dir` joined with `name` when the name is safe, else std::nullopt.
std::optional<fs::path> inside(const fs::path& dir, std::string_view name);

// An advisory exclusive lock on a whole file (flock), taken without a time
// limit and held while the object lives; the file is created with `mode`
// (before the umask) when missing. Locks of two objects exclude each other
// also within one process, so a thread must not take a lock it already holds.
// The descriptor is close-on-exec: a child never inherits the lock.
//
// With `Leave::Removed` the file is removed when the lock is let go, so it is
// there only while someone holds or waits for it. The holder removes it before
// it lets go, and whoever then gets the lock on the removed file takes it again
// on the path's current file, so two holders never overlap.
//
// `folder`/`try_folder` lock a folder itself, for a read-modify-write of what
// it holds: the folder is opened read-only as a folder (never created, never
// removed), and the lock excludes other folder locks on it, not locks on the
// files inside. A folder lock has no record.
class Lock {
 public:
  enum class Leave { Kept, Removed };

  // Which step failed: opening the file or locking it.
  enum class Step { Open, Lock };
  class Error : public std::system_error {
   public:
    Error(Step step, int err, const std::string& what);
    Step step() const { return step_; }

   private:
    Step step_;
  };

  // Throws Lock::Error (a std::system_error with the path in its text).
  explicit Lock(const fs::path& path, mode_t mode = 0600, Leave file = Leave::Kept);
  // The lock when nobody holds it, else std::nullopt; never waits. Throws
  // Lock::Error when the file cannot be opened.
  static std::optional<Lock> try_take(const fs::path& path, mode_t mode = 0600);
  // The lock on the folder `dir`, waited for without a limit. Throws
  // Lock::Error (Step::Open when `dir` is missing or no folder).
  static Lock folder(const fs::path& dir);
  // The folder's lock when nobody holds it, else std::nullopt; never waits.
  static std::optional<Lock> try_folder(const fs::path& dir);
  ~Lock();
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Closes the file now, which releases the lock.
  void release();
  bool held() const { return static_cast<bool>(fd_); }

  // Replaces the file's content with `text` (the holder saying who it is, for
  // those who find the lock taken). Throws std::system_error with the path,
  // also for a folder's lock, which has nothing to write to.
  void record(std::string_view text);

 private:
  enum class On { File, Folder };
  Lock(const fs::path& path, mode_t mode, Leave file, bool wait, On on = On::File);

  Fd fd_;
  fs::path path_;
  Leave leave_ = Leave::Kept;
};

}  // namespace common::files
