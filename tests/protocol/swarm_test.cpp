#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "protocol/swarm.hpp"

namespace quill::protocol {
namespace {

TEST(SwarmSpread, NearestRankPercentiles) {
    EXPECT_EQ(spread_of({}).count, 0u);
    const Spread one = spread_of({7});
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.min, 7);
    EXPECT_EQ(one.p99, 7);
    EXPECT_EQ(one.max, 7);
    // 100 down to 1: order does not matter.
    std::vector<double> hundred(100);
    std::iota(hundred.rbegin(), hundred.rend(), 1.0);
    const Spread s = spread_of(hundred);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.median, 50);
    EXPECT_EQ(s.p90, 90);
    EXPECT_EQ(s.p99, 99);
    EXPECT_EQ(s.max, 100);
    // Two samples: the median is the lower, the 99th percentile the upper.
    const Spread two = spread_of({30, 10});
    EXPECT_EQ(two.median, 10);
    EXPECT_EQ(two.p99, 30);
}

TEST(SwarmNames, FitTheGamesSixteenCharacters) {
    SwarmOptions options;
    options.prefix = "Bot";
    options.count = 1000;
    EXPECT_TRUE(check_swarm_names(options));
    EXPECT_EQ(swarm_player_name(options, 7), "Bot7");
    options.prefix = "ThirteenChars";  // 13 + "1000" = 17
    auto long_names = check_swarm_names(options);
    ASSERT_FALSE(long_names);
    EXPECT_EQ(long_names.error().message(), "player name ThirteenChars1000 is longer than 16 characters");
    EXPECT_TRUE(long_names.error().is(ErrorKind::Usage));
    options.prefix = "Bot-";
    EXPECT_FALSE(check_swarm_names(options));
}

}  // namespace
}  // namespace quill::protocol
