/*
 * Keeps a persistent FIFO queue as one pretty JSON file per item, plus an in-memory deque of at
 * most `cap` items. `Payload` shares one compact text among every copy and only rebuilds a tree on
 * `value`. `prepare` renders the payload's file part ahead of time, so `push`, `retry` and
 * `LockedQueue` can write a file as before-text, payload and after-text without holding the
 * rendering under the lock. `open` reads the folder, quarantines unreadable files, orders the rest
 * by seq and lets `fill` load them. Each change to the in-memory queue is mirrored to disk, and
 * `LockedQueue` wraps every call in one mutex.
 */
#include "duvovo_zazi/queue/queue.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json_reader.hpp"
#include "common/unicode.hpp"

namespace duvovo_zazi::queue {

namespace json = common::json;

// Any class other than Durable is written as "perishable".
std::string_view tag(Class c) { return c == Class::Durable ? "durable" : "perishable"; }

Payload::Payload() : text_(std::make_shared<const std::string>("null")) {}

Payload::Payload(const json::Json& value) : text_(std::make_shared<const std::string>(json::compact(value))) {}

Payload::Payload(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

// The text is kept as `squeezed` returns it, so equal values read from differently spaced input
// share one form.
Payload Payload::checked(std::string_view text) { return Payload(json::squeezed(text)); }

json::Json Payload::value() const {
  // Reparsed on every call; nothing is cached.
  json::Reader r(*text_);
  return r.generic();
}

bool Payload::operator==(const Payload& other) const {
  // Cheap tests first: the same shared text, then identical bytes; only when both fail are the
  // parsed values compared, which covers a different key order or number spelling.
  return text_ == other.text_ || *text_ == *other.text_ || value() == other.value();
}

Item Item::read(json::Reader& r) {
  Item item;
  // The struct name is passed for error messages; "attempts" stays 0 when absent.
  json::Fields("struct Item")
      .required("id", [&](json::Reader& x) { item.id = x.string(); })
      .required("seq", [&](json::Reader& x) { item.seq = x.u64(); })
      .required("kind", [&](json::Reader& x) { item.kind = x.string(); })
      .required("class",
                [&](json::Reader& x) {
                  // Index 0 of the allowed tags means durable, 1 means perishable.
                  item.class_ = x.tag({"durable", "perishable"}) == 0 ? Class::Durable : Class::Perishable;
                })
      .required("payload", [&](json::Reader& x) { item.payload = Payload::checked(x.raw()); })
      .required("queued_at", [&](json::Reader& x) { item.queued_at = x.u64(); })
      .optional("attempts", [&](json::Reader& x) { item.attempts = x.u32(); })
      .read(r);
  return item;
}

Item Item::read(const json::Value& v) {
  Item item;
  json::Record(v, "struct Item")
      .required("id", [&](const json::Value& x) { item.id = json::as_string(x); })
      .required("seq", [&](const json::Value& x) { item.seq = json::as_u64(x); })
      .required("kind", [&](const json::Value& x) { item.kind = json::as_string(x); })
      .required("class",
                [&](const json::Value& x) {
                  item.class_ = json::tag(x, {"durable", "perishable"}) == 0 ? Class::Durable : Class::Perishable;
                })
      .required("payload", [&](const json::Value& x) { item.payload = x.to_json(); })
      .required("queued_at", [&](const json::Value& x) { item.queued_at = json::as_u64(x); })
      .optional("attempts", [&](const json::Value& x) { item.attempts = json::as_u32(x); })
      .finish();
  return item;
}

Item Item::parse(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read(r); });
}

// "attempts" is always written, even when 0; the payload is reparsed here to nest it as a value.
json::OrderedJson Item::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = id;
  j["seq"] = seq;
  j["kind"] = kind;
  j["class"] = tag(class_);
  j["payload"] = json::ordered(payload.value());
  j["queued_at"] = queued_at;
  j["attempts"] = attempts;
  return j;
}

namespace {

// The payload's pretty text nested one level: every line after the first is
// indented by two more spaces. Made from the payload's text, so a large
// payload is never a tree here.
std::string nested_pretty(const Payload& payload) {
  std::string out;
  // Room for the indentation too: what is reserved and never written costs
  // no memory, a block grown on the way holds two copies for a moment.
  out.reserve(2 * payload.text().size() + 64);
  json::Reader r(payload.text());
  // Indent level 2 matches the payload's place inside the item object.
  r.pretty(out, 2);
  return out;
}

}  // namespace

Prepared prepare(Item item) {
  std::string payload = nested_pretty(item.payload);
  return {std::move(item), std::move(payload)};
}

namespace {

// The item's file text before its payload's part, and after it.
std::string before_payload(const Item& item) {
  // The id and kind go through compact JSON for their quotes and escapes; the class tag only needs
  // literal quotes.
  return fmt::format("{{\n  \"id\": {},\n  \"seq\": {},\n  \"kind\": {},\n  \"class\": \"{}\",\n  \"payload\": ",
                     json::compact(json::Json(item.id)), item.seq, json::compact(json::Json(item.kind)),
                     tag(item.class_));
}
std::string after_payload(const Item& item) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format(",\n  \"queued_at\": {},\n  \"attempts\": {}\n}}", item.queued_at, item.attempts);
}

}  // namespace

// Gives the same bytes that `write` puts on disk in three pieces.
std::string file_text(const Item& item, std::string_view payload) {
  return before_payload(item) + std::string(payload) + after_payload(item);
}

// Counts characters, not bytes. For example "Кухня-1" gives "_____-1": each Cyrillic lead byte (≥
// 0xC0) becomes one "_" and its continuation byte is skipped. A lone continuation byte counts as
// one character. Only an empty id yields "item".
std::string hint(std::string_view id) {
  std::string out;
  std::size_t i = 0;
  for (int chars = 0; chars < 40 && i < id.size(); ++chars) {
    auto c = static_cast<unsigned char>(id[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    // One character is one UTF-8 sequence: skip its continuation bytes.
    ++i;
    if (c >= 0xC0)
      while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) ++i;
  }
  return out.empty() ? "item" : out;
}

QueueError::QueueError(std::size_t pending)
    : std::runtime_error(
          fmt::format("очередь заполнена: {} задач ждут отправки, мозг недоступен слишком долго", pending)),
      pending_(pending) {}

void quarantine(const fs::path& dir, const fs::path& file) {
  fs::path rejected = dir / "rejected";
  common::files::ensure_private_dir(rejected);
  // The move is a rename, so it stays within the file system.
  fs::rename(file, rejected / file.filename());
}

void remove_if_exists(const fs::path& file) {
  // A missing file is not an error; any other failure throws with the path.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot remove " + file.string());
}

Queue Queue::open(const fs::path& dir) { return open_with_cap(dir, kCapacity); }

Queue Queue::open_with_cap(const fs::path& dir, std::size_t cap) {
  // Items carry what nodes send (secrets among them): the folder is private,
  // and what a crash left of an item's write is cleared away.
  common::files::ensure_private_dir(dir);
  // An existing "rejected" folder gets its permissions reasserted; the error_code form keeps a
  // failed check from throwing.
  if (std::error_code ec; fs::is_directory(dir / "rejected", ec)) common::files::ensure_private_dir(dir / "rejected");
  // Temporaries are cleared before the listing, so the loop sees only finished item files.
  common::files::sweep_temporaries(dir);
  Queue q(dir, cap);
  // Every file is read once here, but only the first `cap` items by seq stay
  // in memory: the others keep what `push` checks, so that a large backlog
  // costs little until it drains.
  std::vector<OnDisk> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& file = entry.path();
    // Exactly ".json"; everything else in the folder is left alone.
    if (file.extension() != ".json") continue;
    try {
      std::string text = common::files::read(file);
      if (!common::unicode::valid(text)) throw std::runtime_error("not UTF-8");
      Item item = Item::parse(text);
      found.push_back({item.seq, std::move(item.id), std::move(item.kind), item.class_, file});
    } catch (const std::exception&) {
      // Any read, UTF-8 or parse failure moves the file aside instead of failing the open.
      quarantine(dir, file);
    }
  }
  // The stable sort keeps directory order among equal seqs.
  std::stable_sort(found.begin(), found.end(), [](const OnDisk& a, const OnDisk& b) { return a.seq < b.seq; });
  // One past the highest seq found; an empty folder keeps 1.
  if (!found.empty()) q.next_seq_ = found.back().seq + 1;
  q.on_disk_.assign(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  // Every found item waits on disk first; `fill` then loads the lowest seqs up to the cap.
  q.fill();
  return q;
}

void Queue::fill() {
  // Loads from the head of `on_disk_`, so the loaded items stay the lowest seqs.
  while (items_.size() < cap_ && !on_disk_.empty()) {
    OnDisk next = std::move(on_disk_.front());
    on_disk_.pop_front();
    try {
      std::string text = common::files::read(next.file);
      if (!common::unicode::valid(text)) throw std::runtime_error("not UTF-8");
      Item item = Item::parse(text);
      // The file must still hold the seq and id recorded when it was listed.
      if (item.seq != next.seq || item.id != next.id) throw std::runtime_error("changed on disk");
      items_.push_back(std::move(item));
    } catch (const std::exception&) {
      // The folder is the queue's own: a file that changed or went since the
      // queue opened is treated as an unreadable one was then.
      std::error_code ec;
      // A file that is gone is only dropped from the list; one that still exists is quarantined.
      if (fs::exists(next.file, ec)) quarantine(dir_, next.file);
    }
  }
}

fs::path Queue::path_of(const Item& item) const {
  // Twelve zero-padded digits make names sort by seq; seq 42 with id "a b" gives
  // "000000000042-a_b.json". The name depends only on seq and id, so it can be recomputed for any
  // queued item.
  return dir_ / fmt::format("{:012}-{}.json", item.seq, hint(item.id));
}

void Queue::write(const Item& item, std::string_view payload) const {
  // In pieces: a large payload's part is not copied into a whole file text.
  common::files::write_private(path_of(item), {before_payload(item), payload, after_payload(item)});
}

// This overload renders the payload inside the call.
Pushed Queue::push(Item item, std::chrono::system_clock::time_point now) { return push(prepare(std::move(item)), now); }

Pushed Queue::push(Prepared prepared, std::chrono::system_clock::time_point now) {
  Item& item = prepared.item;
  auto same_id = [&](const auto& q) { return q.id == item.id; };
  // The id is checked against both lists; a duplicate returns seq 0 and changes nothing.
  if (std::any_of(items_.begin(), items_.end(), same_id) || std::any_of(on_disk_.begin(), on_disk_.end(), same_id))
    return {Pushed::Kind::Duplicate, 0};

  std::optional<std::uint64_t> replaced;
  // Only the first perishable item of the same kind is replaced, searching loaded items before
  // those on disk, and its file is deleted.
  if (item.class_ == Class::Perishable) {
    auto same_kind = [&](const auto& q) { return q.class_ == Class::Perishable && q.kind == item.kind; };
    if (auto old = std::find_if(items_.begin(), items_.end(), same_kind); old != items_.end()) {
      replaced = old->seq;
      fs::path file = path_of(*old);
      items_.erase(old);
      remove_if_exists(file);
    } else if (auto waiting = std::find_if(on_disk_.begin(), on_disk_.end(), same_kind); waiting != on_disk_.end()) {
      replaced = waiting->seq;
      fs::path file = std::move(waiting->file);
      on_disk_.erase(waiting);
      remove_if_exists(file);
    }
  }
  // Counts items on disk too; a replacement frees a place, so it skips the check. With cap 2 and
  // two durable items queued, a third durable push throws QueueError(2).
  if (!replaced && size() >= cap_) throw QueueError(size());

  // The seq is taken only after every refusal, so a refused push uses no number.
  item.seq = next_seq_++;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before the epoch is recorded as 0.
  item.queued_at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  // Written before joining either list: if the write throws, the item is in neither.
  write(item, prepared.payload);
  std::uint64_t seq = item.seq;
  // If anything waits on disk, the new item goes behind it to keep seq order, and `fill` loads
  // from the head of the disk list while there is room.
  if (on_disk_.empty() && items_.size() < cap_) {
    items_.push_back(std::move(item));
  } else {
    // Behind items still on disk: it waits there too, keeping the order.
    OnDisk waiting{item.seq, item.id, item.kind, item.class_, path_of(item)};
    on_disk_.push_back(std::move(waiting));
    fill();
  }
  if (replaced) return {Pushed::Kind::Replaced, *replaced};
  return {Pushed::Kind::Queued, seq};
}

// Only loaded items can be acked; one waiting on disk is not found until `fill` loads it.
bool Queue::ack(std::string_view id) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& q) { return q.id == id; });
  if (it == items_.end()) return false;
  fs::path file = path_of(*it);
  items_.erase(it);
  remove_if_exists(file);
  // The freed place lets the oldest waiting item load.
  fill();
  return true;
}

std::uint32_t Queue::retry(std::string_view id) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& q) { return q.id == id; });
  if (it == items_.end()) return 0;
  ++it->attempts;
  // Same seq and id, so the same path: the file is replaced with the new attempt count.
  write(*it, nested_pretty(it->payload));
  return it->attempts;
}

std::uint32_t Queue::retry(const Prepared& prepared) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& q) { return q.id == prepared.item.id; });
  if (it == items_.end()) return 0;
  ++it->attempts;
  // Uses the caller's rendering and assumes it came from this item's payload.
  write(*it, prepared.payload);
  return it->attempts;
}

std::optional<Item> LockedQueue::front() const {
  std::lock_guard g(lock_);
  // The pointer is valid only under the lock, so the item is copied before the lock is released.
  const Item* head = queue_.front();
  return head ? std::optional<Item>(*head) : std::nullopt;
}

std::size_t LockedQueue::size() const {
  std::lock_guard g(lock_);
  return queue_.size();
}

std::deque<Item> LockedQueue::items() const {
  std::lock_guard g(lock_);
  return queue_.items();
}

Pushed LockedQueue::push(Item item, std::chrono::system_clock::time_point now) {
  // Rendering happens here, before the other overload takes the lock.
  return push(prepare(std::move(item)), now);
}

Pushed LockedQueue::push(Prepared item, std::chrono::system_clock::time_point now) {
  std::lock_guard g(lock_);
  return queue_.push(std::move(item), now);
}

bool LockedQueue::ack(std::string_view id) {
  std::lock_guard g(lock_);
  return queue_.ack(id);
}

std::uint32_t LockedQueue::retry(const Prepared& item) {
  std::lock_guard g(lock_);
  return queue_.retry(item);
}

// Prepared before the lock, as in `push`.
std::uint32_t LockedQueue::retry(Item item) { return retry(prepare(std::move(item))); }

}  // namespace duvovo_zazi::queue
