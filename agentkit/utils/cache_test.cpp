/*
 * Checks the in-memory cache through its factory: first the result of each operation on one
 * thread, then that no entry is lost when several threads save, look up and list at once.
 */
#include "agentkit/utils/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace agentkit::utils {
namespace {

using Item = std::shared_ptr<std::string>;

TEST(InMemoryCache, SaveGetReplaceDelete) {
  auto cache = NewInMemoryCache<std::uint64_t, Item>();
  EXPECT_TRUE(cache->All().empty());

  // Save returns an error object, which is false on success.
  EXPECT_FALSE(cache->Save(1, std::make_shared<std::string>("first")));
  EXPECT_FALSE(cache->Save(1, std::make_shared<std::string>("second")));
  ASSERT_EQ(cache->All().size(), 1u);
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_EQ(**cache->Get(1), "second");

  EXPECT_EQ(cache->Get(2).error(), utils::ErrNotFound);
  EXPECT_EQ(cache->Delete(2), utils::ErrNotFound);

  EXPECT_FALSE(cache->Delete(1));
  EXPECT_EQ(cache->Get(1).error(), utils::ErrNotFound);
  EXPECT_EQ(cache->Size(), 0u);
}

TEST(InMemoryCache, ConcurrentUseKeepsEveryEntry) {
  auto cache = NewInMemoryCache<std::uint64_t, Item>();
  {
    // Leaving this block joins the threads, so the count below sees every write.
    std::vector<std::jthread> writers;
    for (std::uint64_t t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        // Key ranges do not overlap: writer 2 saves 2000 to 2999, and four writers make 4000
        // entries.
        for (std::uint64_t i = 0; i < 1000; ++i) {
          (void)cache->Save(t * 1000 + i, std::make_shared<std::string>());
          (void)cache->Get(i);
          (void)cache->All();
        }
      });
    }
  }
  EXPECT_EQ(cache->All().size(), 4000u);
}

}  // namespace
}  // namespace agentkit::utils
