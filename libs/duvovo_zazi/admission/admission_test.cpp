/*
 * Drives Admission through fixed arrival orders and checks who is evicted and how many places stay
 * held. Books admits each arrival, stores its place at the arrival's index and has the eviction
 * callback push that index onto `cut`, so expected lists are arrival positions.
 */
#include "duvovo_zazi/admission/admission.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace duvovo_zazi::admission {
namespace admission_test {

// Connections admitted one after another; `cut` records which were evicted.
struct Books {
  Admission admission;
  std::vector<std::optional<Admission::Place>> places;
  std::vector<int> cut;

  Books(std::size_t total, std::size_t per_address) : admission(total, per_address) {}
  int enter(const std::string& address) {
    int n = static_cast<int>(places.size());
    places.emplace_back(admission.enter(address, [this, n] { cut.push_back(n); }));
    return n;
  }
};

TEST(Admission, ANewcomerIsAlwaysAdmittedAndTheOldestMakesRoom) {
  struct Case {
    const char* name;
    std::vector<std::string> from;  // addresses, in order of arrival
    std::vector<int> cut;           // who was evicted, in order
  };
  // With caps of 4 in all and 3 per address, the flood case has b at 0 and a at 1 to 7: from the
  // fourth a on, each newcomer evicts a's oldest (1, 2, 3, 4), and b is never cut.
  const Case cases[] = {
      {"under both caps nobody is cut", {"a", "b", "a", "c"}, {}},
      {"the address cap evicts that address's oldest", {"a", "b", "a", "a", "a"}, {0}},
      {"the total cap evicts the oldest of all", {"a", "b", "c", "d", "e"}, {0}},
      {"a flood from one host costs only its own", {"b", "a", "a", "a", "a", "a", "a", "a"}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Books books(4, 3);
    for (const auto& a : c.from) books.enter(a);
    EXPECT_EQ(books.cut, c.cut);
    EXPECT_LE(books.admission.held(), 4u);
  }
}

TEST(Admission, APlaceGivenBackOrCutIsFreeForTheNext) {
  Books books(2, 2);
  books.enter("a");
  books.enter("a");
  books.places[0]->release();  // proved itself
  EXPECT_EQ(books.admission.held(), 1u);
  books.enter("a");
  EXPECT_TRUE(books.cut.empty()) << "a released place is not taken from anyone";
  books.enter("a");
  // Places 1 and 2 are held, both from a: the fourth arrival evicts 1, the oldest still held,
  // since 0 was released and no longer counts.
  EXPECT_EQ(books.cut, std::vector<int>{1});
  books.places[1].reset();  // the evicted connection ends later: nothing more happens
  EXPECT_EQ(books.admission.held(), 2u);

  books.admission.cut_all();
  // cut_all cuts only the places still held, 2 and 3; 0 was released and 1 was already cut, so
  // neither is reported again.
  EXPECT_EQ(books.cut, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(books.admission.held(), 0u);
}

}  // namespace admission_test
}  // namespace duvovo_zazi::admission
