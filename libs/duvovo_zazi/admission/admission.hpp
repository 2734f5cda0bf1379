// Places for connections that have not yet proved who they are (the link
// before `welcome`, a pairing exchange before its end).
//
// A listener never waits for a place: every accepted connection gets one at
// once. When its remote address already holds `per_address` places, the
// oldest connection of that address is cut to make room; when all `total`
// places are taken, the oldest connection of all is. So a flood from one host
// costs that host its own older connections, and a connection that is about
// to prove itself is never kept waiting behind idle ones.
//
// Thread-safety: all members may be called from any thread. A `cut` callback
// is called without the lock held, on the thread that admits the newcomer; it
// must only schedule the closing on the connection's own executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace duvovo_zazi::admission {

class Admission {
 public:
  Admission(std::size_t total, std::size_t per_address);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Held by a connection until it has proved itself or ended; dropping it
  // frees the place. A place whose connection was cut is already free.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    ~Place() { release(); }
    void release();

   private:
    friend class Admission;
    struct Shared;
    Place(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  // A place for a connection from `address`; `cut` closes that connection
  // should it be evicted later (or at once, when the caps are zero).
  Place enter(const std::string& address, std::function<void()> cut);
  // Cuts every connection that still holds a place.
  void cut_all();
  // Places taken now.
  std::size_t held() const;

 private:
  std::shared_ptr<Place::Shared> shared_;
};

}  // namespace duvovo_zazi::admission
