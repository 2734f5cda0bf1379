/*
 * Keeps the books of admitted connections in one Shared block: a list in arrival order, a count
 * per address and the next id. enter evicts under the lock, gathers the evicted cut callbacks and
 * calls them only after unlocking. A Place holds the shared block and its id, so it can free its
 * entry even after the Admission is gone.
 */
#include "duvovo_zazi/admission/admission.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <vector>

namespace duvovo_zazi::admission {

struct Admission::Place::Shared {
  struct Entry {
    std::uint64_t id;
    std::string address;
    std::function<void()> cut;
  };

  Shared(std::size_t total, std::size_t per_address) : total(total), per_address(per_address) {}

  // Takes the entry out of the books; its `cut`, when asked for, is moved to `into`.
  void drop(std::list<Entry>::iterator it, std::vector<std::function<void()>>* into) {
    // An address's count is erased when it reaches zero, so `per` holds only addresses that still
    // have places.
    if (auto n = per.find(it->address); n != per.end() && --n->second == 0) per.erase(n);
    if (into) into->push_back(std::move(it->cut));
    entries.erase(it);
  }

  const std::size_t total, per_address;
  mutable std::mutex m;
  std::list<Entry> entries;  // oldest first
  std::map<std::string, std::size_t> per;
  std::uint64_t next_id = 1;
};

Admission::Admission(std::size_t total, std::size_t per_address)
    : shared_(std::make_shared<Place::Shared>(total, per_address)) {}

Admission::~Admission() = default;

Admission::Place& Admission::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    id_ = o.id_;
  }
  return *this;
}

void Admission::Place::release() {
  // Moving the pointer out makes a second release, or one after a move, do nothing.
  auto s = std::move(shared_);
  if (!s) return;
  std::lock_guard g(s->m);
  auto it = std::find_if(s->entries.begin(), s->entries.end(), [&](const auto& e) { return e.id == id_; });
  // The entry is missing when the connection was already cut, and then there is nothing to free.
  if (it != s->entries.end()) s->drop(it, nullptr);
}

Admission::Place Admission::enter(const std::string& address, std::function<void()> cut) {
  std::vector<std::function<void()>> evicted;
  std::uint64_t id;
  {
    std::lock_guard g(shared_->m);
    auto& s = *shared_;
    // A count at the cap means at least one entry of this address exists, so `oldest` is found.
    if (auto n = s.per.find(address); n != s.per.end() && n->second >= s.per_address) {
      auto oldest = std::find_if(s.entries.begin(), s.entries.end(),
                                 [&](const auto& e) { return e.address == address; });
      s.drop(oldest, &evicted);
    }
    if (s.entries.size() >= s.total && !s.entries.empty()) s.drop(s.entries.begin(), &evicted);
    id = s.next_id++;
    // With a zero cap the newcomer is cut at once. The returned Place's id is in no entry, so
    // releasing it finds nothing.
    if (s.total == 0 || s.per_address == 0) {
      evicted.push_back(std::move(cut));
    } else {
      s.entries.push_back({id, address, std::move(cut)});
      ++s.per[address];
    }
  }
  // Callbacks run after the lock is released, so a cut that frees its own place does not deadlock
  // on the mutex.
  for (auto& c : evicted)
    if (c) c();
  return Place(shared_, id);
}

void Admission::cut_all() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard g(shared_->m);
    while (!shared_->entries.empty()) shared_->drop(shared_->entries.begin(), &all);
  }
  for (auto& c : all)
    if (c) c();
}

std::size_t Admission::held() const {
  std::lock_guard g(shared_->m);
  return shared_->entries.size();
}

}  // namespace duvovo_zazi::admission
