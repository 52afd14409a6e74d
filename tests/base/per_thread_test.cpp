#include "base/per_thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Counts its lives, and checks at its end that its storage is still its own: nothing the heap hands out
// while it is being destroyed may fall inside it.
struct Probe {
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> storage_given_out{0};
  std::array<char, 200> room{};
  int value = 0;

  ~Probe() {
    const char* self = reinterpret_cast<const char*>(this);
    std::vector<char*> blocks;
    for (int i = 0; i < 64; ++i) {
      char* block = static_cast<char*>(std::malloc(sizeof(Probe)));
      if (block < self + sizeof(Probe) && self < block + sizeof(Probe)) ++storage_given_out;
      blocks.push_back(block);
    }
    for (char* block : blocks) std::free(block);
    ++destroyed;
  }
};

TEST(PerThread, EachThreadHasItsOwnDestroyedAtItsEndWhileItsStorageIsStillItsOwn) {
  using Mine = base::PerThread<Probe>;
  Mine::get().value = 1;
  const int destroyed_before = Probe::destroyed;
  for (int round = 0; round < 3; ++round) {
    Probe* theirs = nullptr;
    std::thread([&] {
      EXPECT_EQ(Mine::if_made(), nullptr);
      theirs = &Mine::get();
      theirs->value = 2;
      EXPECT_EQ(&Mine::get(), theirs);
      EXPECT_EQ(Mine::if_made(), theirs);
    }).join();
    EXPECT_NE(theirs, &Mine::get());
  }
  EXPECT_EQ(Probe::destroyed, destroyed_before + 3);
  EXPECT_EQ(Probe::storage_given_out, 0);
  EXPECT_EQ(Mine::get().value, 1);  // the main thread keeps its own
  // Two objects of one type, told apart by their tags.
  struct Other;
  using Others = base::PerThread<Probe, Other>;
  EXPECT_NE(&Others::get(), &Mine::get());
}

}  // namespace
