#include <gtest/gtest.h>

#include <Eigen/Dense>

namespace {

// The blocking of Eigen's products, and so their rounding, follows the cache sizes Eigen
// assumes. They must be its fixed figures, not the CPU's: a fit made here then has the bits it
// has on a machine with other caches.
TEST(ProductBlocking, CacheSizesAreFixedNotReadFromTheCpu) {
    int l1 = 0, l2 = 0, l3 = 0;
    Eigen::internal::queryCacheSizes(l1, l2, l3);
    EXPECT_EQ(l1, -1);
    EXPECT_EQ(l2, -1);
    EXPECT_EQ(l3, -1);
    EXPECT_EQ(Eigen::l1CacheSize(), Eigen::internal::defaultL1CacheSize);
    EXPECT_EQ(Eigen::l2CacheSize(), Eigen::internal::defaultL2CacheSize);
    EXPECT_EQ(Eigen::l3CacheSize(), Eigen::internal::defaultL3CacheSize);
}

}  // namespace
