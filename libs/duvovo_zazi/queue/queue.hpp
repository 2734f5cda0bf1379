// The persistent work queue: first in, first out, surviving restarts.
//
// On disk, one pretty JSON file per waiting item in the queue folder:
//   {dir}/{seq}-{hint}.json      seq zero-padded to 12 digits, hint from the id
//   {dir}/rejected/{file name}   files that did not read as an item at opening
// Item files are replaced through a temporary sibling with fsync of the file and
// of the folder, so an item whose push returned survives a crash or power cut.
// Anything in the folder whose extension is not exactly "json" is left alone.
//
// A Queue has no lock of its own: its caller serializes every call. The daemon
// shares one through `LockedQueue` (below), which takes its one mutex for each
// call. Neither knows of kinds or handlers; they order, drop duplicate ids,
// replace perishable items, enforce a capacity and mirror each change into the
// folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace common::json {
class Reader;
}

namespace duvovo_zazi::queue {

namespace fs = std::filesystem;

// "durable": done whatever happens. "perishable": only the newest of its kind matters.
enum class Class { Durable, Perishable };
std::string_view tag(Class c);

// The work's arguments as the JSON text they came in (white space between
// tokens dropped), shared by every copy of the item: a delivered payload is
// not built into a tree, nor copied, until a handler asks for its value. The
// text has been read once whole (syntax, UTF-8, the nesting limit counted
// where it stood), so its value and its file form can always be made.
class Payload {
 public:
  Payload();  // null
  // A value built in memory, kept as its compact text.
  Payload(const common::json::Json& value);  // NOLINT: a value is a payload
  // The bytes of a value a strict reader has read (`Reader::raw`).
  static Payload checked(std::string_view text);

  common::json::Json value() const;
  std::string_view text() const { return *text_; }
  // The same value, whatever the text's key order or number forms.
  bool operator==(const Payload& other) const;

 private:
  explicit Payload(std::string text);
  std::shared_ptr<const std::string> text_;
};

struct Item {
  std::string id;         // the node's id; unique among queued items
  std::uint64_t seq = 0;  // set by the queue on push
  std::string kind;       // what the executor dispatches on
  Class class_ = Class::Durable;
  Payload payload;              // the work's arguments, opaque here
  std::uint64_t queued_at = 0;  // seconds since the epoch, set on push
  std::uint32_t attempts = 0;   // retries so far

  bool operator==(const Item&) const = default;

  // Strict reading: the six required keys, optional "attempts", unknown keys
  // ignored, a key given twice refused. Throws common::json::Error. From the
  // reader, the payload is taken as text; from a tree, as its value.
  static Item read(common::json::Reader& r);
  static Item read(const common::json::Value& v);
  // One JSON object, optionally followed by whitespace.
  static Item parse(std::string_view text);
  // The seven keys in declared order (compact inside frames, pretty in files).
  common::json::OrderedJson to_json() const;
};

// The file-name part of an id: its first 40 characters with everything but
// ASCII letters, digits and "-" replaced by "_"; "item" for an empty id.
std::string hint(std::string_view id);

// An item made ready for the queue before its lock is taken: the payload's
// part of the file text, the costly one for a large payload, rendered once.
struct Prepared {
  Item item;
  std::string payload;  // the payload as its file shows it, indented for its place
};
Prepared prepare(Item item);
// The item's pretty file text (what json::pretty(item.to_json()) gives), with
// the payload's part taken from `payload` as `prepare` rendered it.
std::string file_text(const Item& item, std::string_view payload);

struct Pushed {
  enum class Kind { Queued, Duplicate, Replaced };
  Kind kind = Kind::Queued;
  // Queued: the new item's seq. Replaced: the seq of the item it removed.
  std::uint64_t seq = 0;
  bool operator==(const Pushed&) const = default;
};

// The queue is full (its only variant); `pending` is the number of queued items.
class QueueError : public std::runtime_error {
 public:
  explicit QueueError(std::size_t pending);
  std::size_t pending() const { return pending_; }

 private:
  std::size_t pending_;
};

class Queue {
 public:
  static constexpr std::size_t kCapacity = 10000;

  // Creates the folder if needed and reads every item file, moving unreadable
  // ones to "rejected". The first `cap` items by seq are loaded; the others
  // wait on disk (only their seq, id, kind and class are kept) and are loaded
  // in order as the loaded ones leave. Throws std::system_error on folder
  // failures.
  static Queue open(const fs::path& dir);
  static Queue open_with_cap(const fs::path& dir, std::size_t cap);

  // Duplicate id: nothing changes. A perishable item replaces the first queued
  // perishable item of its kind (no capacity test then). Otherwise a full queue
  // throws QueueError. The item gets the next seq and `now` as queued_at, and
  // its file is written before it joins the queue. File errors throw. Items
  // waiting on disk count in all of this as the loaded ones do.
  Pushed push(Item item, std::chrono::system_clock::time_point now);
  Pushed push(Prepared item, std::chrono::system_clock::time_point now);
  // Removes the item with this id and its file; false when none is queued.
  bool ack(std::string_view id);
  // Counts one more attempt and rewrites the file; 0 when none is queued.
  std::uint32_t retry(std::string_view id);
  // The same for the queued item that `item` was prepared from (a copy taken
  // earlier under the same lock): its file is written from `item.payload`.
  std::uint32_t retry(const Prepared& item);

  // The loaded items, head first: at most the cap of them.
  const std::deque<Item>& items() const { return items_; }
  // Every queued item, those waiting on disk included.
  std::size_t size() const { return items_.size() + on_disk_.size(); }
  // How many of them wait on disk.
  std::size_t on_disk() const { return on_disk_.size(); }
  const Item* front() const { return items_.empty() ? nullptr : &items_.front(); }
  std::uint64_t next_seq() const { return next_seq_; }
  const fs::path& dir() const { return dir_; }

  // {dir}/{seq:012}-{hint}.json
  fs::path path_of(const Item& item) const;

 private:
  // An item beyond the cap, left on disk: what the checks of `push` need, and
  // the file it is loaded from.
  struct OnDisk {
    std::uint64_t seq = 0;
    std::string id;
    std::string kind;
    Class class_ = Class::Durable;
    fs::path file;
  };

  Queue(fs::path dir, std::size_t cap) : dir_(std::move(dir)), cap_(cap) {}
  void write(const Item& item, std::string_view payload) const;
  // Loads items waiting on disk while there is room; a file that no longer
  // reads as its item is set aside.
  void fill();

  fs::path dir_;
  std::deque<Item> items_;
  std::deque<OnDisk> on_disk_;  // after every loaded item, in seq order
  std::uint64_t next_seq_ = 1;
  std::size_t cap_;
};

// A Queue shared by threads: the link's deliveries push, the work executor
// reads the head and acks or retries it, the updater asks whether work waits.
// Every call takes the one lock for its own queue call only; nobody holds it
// while a handler works or while something downloads. Calls block on the lock
// and on file writes, so an I/O thread hands them to the blocking pool.
class LockedQueue {
 public:
  explicit LockedQueue(Queue queue) : queue_(std::move(queue)) {}

  // A copy of the head item, if any.
  std::optional<Item> front() const;
  std::size_t size() const;
  // A copy of every queued item, head first.
  std::deque<Item> items() const;
  // The item's file text is made before the lock is taken, so a large payload
  // does not hold up the pushes of other nodes.
  Pushed push(Item item, std::chrono::system_clock::time_point now);
  Pushed push(Prepared item, std::chrono::system_clock::time_point now);
  bool ack(std::string_view id);
  // `item` is a copy taken earlier (through `front`), prepared outside the lock.
  std::uint32_t retry(const Prepared& item);
  std::uint32_t retry(Item item);
  const fs::path& dir() const { return queue_.dir(); }

 private:
  mutable std::mutex lock_;
  Queue queue_;
};

// Moves `file` into {dir}/rejected/, replacing a file of the same name there.
void quarantine(const fs::path& dir, const fs::path& file);
// Deletes a file; one that does not exist counts as deleted.
void remove_if_exists(const fs::path& file);

}  // namespace duvovo_zazi::queue
