#include "duvovo_zazi/inbox/transfer.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"

namespace duvovo_zazi::transfer {

namespace json = common::json;

namespace {

constexpr std::size_t kBlock = 262144;
// Chunks at least this large are hashed on the upload's worker while being written.
constexpr std::size_t kParallelHash = 262144;
// A worker this long without a chunk ends: its connection has most likely gone.
constexpr std::chrono::seconds kHasherIdle{10};

// Written data is handed to the disk once this much has gathered, so that the
// fsync at the finish finds little left to write.
constexpr std::uint64_t kWriteBack = 8 << 20;

// Starts writing [from, to) of the file to the disk without waiting for it. A
// hint: where the system has no such call, or it fails, the finish's fsync
// still writes everything.
void start_write_back(int fd, std::uint64_t from, std::uint64_t to) {
#ifdef __linux__
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)to;
#endif
}

// Drops [from, to) of the file from the page cache once it is on the disk;
// pages still dirty or being written stay. An upload is written once and read
// later, if at all, so its pages would only push out others'. It also makes
// copying the next chunks cheaper: the pages just freed are taken again, while
// other free pages cost more at their first write (on the virtual machine we
// measured, copying 1 GiB into the cache took 0.2 s this way against 0.7 to
// 1.3 s without). A hint, like the write-back above.
void drop_cached(int fd, std::uint64_t from, std::uint64_t to) {
#ifdef __linux__
  ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
#else
  (void)fd, (void)from, (void)to;
#endif
}

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

using common::Fd;

// The longest file name the file systems we run on take, in bytes.
constexpr std::size_t kMaxName = 255;

void check(const Artifact& a) {
  // A name too long for the file system is refused before any byte is sent,
  // not when the finished upload cannot be given its name.
  if (!common::files::safe_name(a.name) || a.name.size() > kMaxName)
    throw BadArtifact("недопустимое имя файла в выгрузке");
  bool hex = a.sha256.size() == 64;
  for (char c : a.sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) throw BadArtifact("недопустимый дайджест выгрузки");
}

// Feeds the file's bytes from `from` to its end into `hash`; returns the end.
std::uint64_t hash_from(int fd, std::uint64_t from, common::Sha256& hash, const fs::path& path) {
  std::vector<char> buf(kBlock);
  auto stop = common::io::read_blocks(fd, from, buf, [&](std::string_view piece) { hash.update(piece); });
  if (stop.error) {
    errno = stop.error;
    throw_errno("cannot read", path);
  }
  return stop.at;
}

std::size_t variant(const json::Value& v, const char* key, const char* type,
                    std::initializer_list<std::string_view> tags) {
  if (!v.is_object()) json::invalid_type(v, type);
  const json::Value* t = v.find(key);
  if (t == nullptr) json::fail(fmt::format("missing field `{}`", key), v.end);
  return json::tag(*t, tags);
}

// The hashing worker of one upload: a named thread that feeds the upload's
// digest with the chunks handed to it, in the order given, while the writer
// copies them to the file. A chunk up to kCopyMax is handed over as a copy, so
// the writer goes on to the next chunk without waiting for its digest: waiting
// for another thread at every chunk costs more than the copy on a busy
// machine. At most kQueued chunks wait or are being hashed; a writer that
// would pass that waits. A larger chunk is lent, and the writer waits for it
// before its bytes go. The worker is started by the first large chunk and ends
// when stopped (the upload finished or went) or after kHasherIdle without a
// chunk (an upload dropped mid-way); the next large chunk starts it again.
// add/drain/stop are called by one writer at a time (the upload's lock), and
// the digest is read or fed elsewhere only after drain().
class Hasher {
 public:
  static constexpr std::size_t kQueued = 2;
  static constexpr std::size_t kCopyMax = 4 << 20;

  Hasher() = default;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() { stop(); }

  // Hands `bytes` to the worker to be fed into `hash`, which must stay alive and
  // be left alone until drain(); so must `bytes` when `lent` comes back true.
  // False when no thread could be made: the caller then drains and hashes the
  // bytes itself.
  bool add(common::Sha256& hash, std::string_view bytes, bool& lent) {
    lent = bytes.size() > kCopyMax;
    std::string copy;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return queue_.size() + (hashing_ ? 1 : 0) < kQueued; });
      if (!lent && !spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Copied outside the lock: the worker goes on with the chunk before.
    if (!lent) copy.assign(bytes);
    std::unique_lock lock(m_);
    if (!running_) {
      if (thread_.joinable()) {
        // It ended idle and no longer needs the lock.
        lock.unlock();
        thread_.join();
        lock.lock();
      }
      try {
        thread_ = common::thread::start("inbox-hash", [this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    hash_ = &hash;
    queue_.push_back(Chunk{std::move(copy), lent ? bytes : std::string_view()});
    cv_.notify_all();
    return true;
  }

  // Waits until every chunk handed over is in the digest.
  void drain() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queue_.empty() && !hashing_; });
  }

  // Hashes what was handed over, ends the worker and waits for it; the next
  // add() starts a new one.
  void stop() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(m_);
    stop_ = false;
    running_ = false;
    spare_.clear();
  }

 private:
  struct Chunk {
    std::string copy;
    std::string_view lent;  // the writer's own bytes, when not copied
  };

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait_for(lock, kHasherIdle, [&] { return !queue_.empty() || stop_; });
      if (queue_.empty()) {
        running_ = false;  // stopped, or idle for too long
        spare_.clear();    // an idle upload keeps no copies
        return;
      }
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      hashing_ = true;
      lock.unlock();
      hash_->update(chunk.lent.data() != nullptr ? chunk.lent : std::string_view(chunk.copy));
      lock.lock();
      hashing_ = false;
      if (chunk.lent.data() == nullptr) {
        chunk.copy.clear();
        spare_.push_back(std::move(chunk.copy));
      }
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  common::Sha256* hash_ = nullptr;
  std::deque<Chunk> queue_;         // handed over, not yet taken by the worker
  std::vector<std::string> spare_;  // emptied copies for the next chunks
  bool hashing_ = false;            // the worker is feeding a chunk it took
  bool stop_ = false;
  bool running_ = false;  // the worker is there to take a chunk
  std::thread thread_;
};

}  // namespace

// ---- wire forms ----

Artifact Artifact::read(const json::Value& v) {
  Artifact a;
  json::Record(v, "struct Artifact")
      .required("sha256", [&](const json::Value& x) { a.sha256 = json::as_string(x); })
      .required("name", [&](const json::Value& x) { a.name = json::as_string(x); })
      .required("size", [&](const json::Value& x) { a.size = json::as_u64(x); })
      .finish();
  return a;
}

json::OrderedJson Artifact::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["sha256"] = sha256;
  j["name"] = name;
  j["size"] = size;
  return j;
}

Reply Reply::read(const json::Value& v) {
  const char* type = "internally tagged enum Reply";
  bool need = variant(v, "reply", type, {"have", "need"}) == 1;
  Reply r = need ? Reply::need(0) : have();
  json::Record rec(v, type);
  rec.required("reply", [](const json::Value&) {});
  if (need) rec.required("from", [&](const json::Value& x) { r.from = json::as_u64(x); });
  rec.finish();
  return r;
}

json::OrderedJson Reply::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["reply"] = kind == Kind::Have ? "have" : "need";
  if (kind == Kind::Need) j["from"] = from;
  return j;
}

Outcome Outcome::read(const json::Value& v) {
  const char* type = "internally tagged enum Outcome";
  bool stored_ = variant(v, "outcome", type, {"stored", "corrupt"}) == 0;
  Outcome o = stored_ ? stored({}) : corrupt();
  json::Record rec(v, type);
  rec.required("outcome", [](const json::Value&) {});
  if (stored_) rec.required("path", [&](const json::Value& x) { o.path = json::as_string(x); });
  rec.finish();
  return o;
}

json::OrderedJson Outcome::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["outcome"] = kind == Kind::Stored ? "stored" : "corrupt";
  if (kind == Kind::Stored) j["path"] = path;
  return j;
}

TransferError::TransferError(Kind kind, std::string message, std::uint64_t want, std::uint64_t size, std::uint64_t got)
    : std::runtime_error(std::move(message)), kind_(kind), want_(want), size_(size), got_(got) {}

TransferError TransferError::gap(std::uint64_t want, std::uint64_t got) {
  return {Kind::Gap, fmt::format("кусок пришёл со смещения {}, а ждали {}", got, want), want, 0, got};
}

TransferError TransferError::too_long(std::uint64_t size, std::uint64_t got) {
  return {Kind::TooLong, fmt::format("файл больше обещанного: {} байт против {}", got, size), 0, size, got};
}

// ---- the inbox ----

// The running digest of one partial file, valid while the file is the one we
// last wrote: same inode, same length and same modification time.
struct Inbox::Upload {
  std::mutex m;  // serializes chunks and the finish of this partial file
  common::Sha256 hash;
  std::uint64_t covered = 0;
  std::uint64_t written_back = 0;  // write-back was started for the bytes before this
  std::uint64_t last_batch = 0;    // where the last write-back started
  std::uint64_t dropped = 0;       // the bytes before this were dropped from the cache
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  Hasher hasher;  // last: it ends before the digest it feeds goes

  bool matches(const struct stat& st) const {
    return known && st.st_dev == dev && st.st_ino == ino && static_cast<std::uint64_t>(st.st_size) == covered &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
  void remember(const struct stat& st) {
    known = true;
    dev = st.st_dev;
    ino = st.st_ino;
    mtime = st.st_mtim;
  }
  // Brings the digest up to the file's current content, reading it when the
  // file is not the one we last wrote.
  void catch_up(int fd, const struct stat& st, const fs::path& path) {
    if (matches(st)) return;
    hasher.drain();
    hash = common::Sha256();
    covered = hash_from(fd, 0, hash, path);
    known = false;
  }
};

// Uploads (meeting recordings among them) are private: the folders are 0700
// and every partial file is made 0600, which the finished file keeps.
Inbox::Inbox(fs::path dir) : dir_(std::move(dir)) {
  common::files::ensure_private_dir(dir_);
  common::files::ensure_private_dir(dir_ / ".part");
}

Inbox::~Inbox() = default;

fs::path Inbox::part_of(const Artifact& a) const { return dir_ / ".part" / a.sha256; }

std::shared_ptr<Inbox::Upload> Inbox::upload(const std::string& sha256) {
  std::lock_guard lock(m_);
  auto& u = uploads_[sha256];
  if (!u) u = std::make_shared<Upload>();
  return u;
}

void Inbox::forget(const std::string& sha256) {
  std::lock_guard lock(m_);
  auto it = uploads_.find(sha256);
  // Another connection may be waiting on it; it then stays for that one.
  if (it != uploads_.end() && it->second.use_count() == 1) uploads_.erase(it);
}

Reply Inbox::offer(const Artifact& a) {
  check(a);
  fs::path published = dir_ / a.name;
  struct stat st {};
  if (::stat(published.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == a.size) {
    // Two files of one length are not the same file: only the digest says so.
    try {
      if (common::Sha256::hex_of_file(published) == a.sha256) return Reply::have();
    } catch (const std::system_error&) {
      // An unreadable file counts as absent.
    }
  }
  if (::stat(part_of(a).c_str(), &st) == 0) return Reply::need(static_cast<std::uint64_t>(st.st_size));
  return Reply::need(0);
}

std::uint64_t Inbox::write(const Artifact& a, std::uint64_t offset, std::string_view bytes) {
  check(a);
  fs::path part = part_of(a);
  auto up = upload(a.sha256);
  std::uint64_t end = 0;
  {
    std::lock_guard lock(up->m);
    Fd f = Fd::open(part, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!f) throw_errno("cannot open", part);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw_errno("cannot examine", part);
    auto length = static_cast<std::uint64_t>(st.st_size);
    if (offset != length) throw TransferError::gap(length, offset);
    end = bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                            : offset + bytes.size();
    if (end > a.size) throw TransferError::too_long(a.size, end);
    if (bytes.empty()) return end;

    up->catch_up(f.get(), st, part);
    // The digest is fed while the kernel copies the chunk: for large chunks the
    // two take about as long, so doing them side by side halves the cost.
    bool lent = false;
    bool aside = bytes.size() >= kParallelHash && up->hasher.add(up->hash, bytes, lent);
    if (!aside) {
      up->hasher.drain();  // chunks handed over before go first
      up->hash.update(bytes);
    }
    int failed = common::io::write_all(f.get(), bytes);
    if (lent) up->hasher.drain();
    if (failed != 0) {
      up->known = false;  // the file may hold part of the chunk, the digest all of it
      errno = failed;
      throw_errno("cannot write", part);
    }
    up->covered = end;
    if (up->written_back > offset) up->written_back = up->last_batch = up->dropped = 0;  // a partial file begun anew
    if (end - up->written_back >= kWriteBack) {
      // What was handed to the disk before the last batch is written by now,
      // as a rule; the last batch may still be on its way.
      if (up->last_batch > up->dropped) {
        drop_cached(f.get(), up->dropped, up->last_batch);
        up->dropped = up->last_batch;
      }
      start_write_back(f.get(), up->written_back, end);
      up->last_batch = up->written_back;
      up->written_back = end;
    }
    if (::fstat(f.get(), &st) != 0) {
      up->known = false;
      throw_errno("cannot examine", part);
    }
    up->remember(st);
  }
  return end;
}

Outcome Inbox::finish(const Artifact& a) {
  check(a);
  fs::path part = part_of(a);
  auto up = upload(a.sha256);
  Outcome out;
  {
    std::lock_guard lock(up->m);
    Fd f = Fd::open(part, O_RDONLY);
    if (!f) throw_errno("cannot open", part);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw_errno("cannot examine", part);
    up->catch_up(f.get(), st, part);
    up->hasher.drain();
    common::Sha256 hash = up->hash;  // the running digest stays usable if publishing fails
    std::string digest = hash.hex();
    if (digest == a.sha256 && up->covered == a.size) {
      fs::path published = dir_ / a.name;
      if (::fsync(f.get()) != 0) throw_errno("cannot sync", part);
      if (::rename(part.c_str(), published.c_str()) != 0) throw_errno("cannot move", part);
      common::files::sync_dir(dir_);
      out = Outcome::stored(published.string());
    } else {
      ::unlink(part.c_str());
      out = Outcome::corrupt();
    }
    up->hash = common::Sha256();
    up->covered = 0;
    up->written_back = up->last_batch = up->dropped = 0;
    up->known = false;
    up->hasher.stop();
  }
  up.reset();
  forget(a.sha256);
  return out;
}

}  // namespace duvovo_zazi::transfer
