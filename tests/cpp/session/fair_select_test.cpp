// The fair select's rotation.
#include "kova/session/fair_select.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kova::session {
namespace {

TEST(FairSelect, EachPollStartsOnePlaceLater) {
    FairSelect select(2);
    std::vector<unsigned> offered;
    auto never = [&](unsigned s) {
        offered.push_back(s);
        return false;
    };
    EXPECT_FALSE(select.poll(never));
    EXPECT_FALSE(select.poll(never));
    EXPECT_FALSE(select.poll(never));
    EXPECT_EQ(offered, (std::vector<unsigned>{0, 1, 1, 0, 0, 1}));
}

TEST(FairSelect, TheFirstReadySourceWinsAndTheRestAreNotOffered) {
    FairSelect select(3);
    std::vector<unsigned> offered;
    const bool got = select.poll([&](unsigned s) {
        offered.push_back(s);
        return s == 1;
    });
    EXPECT_TRUE(got);
    EXPECT_EQ(offered, (std::vector<unsigned>{0, 1}));

    // A source that is always ready does not keep the next poll from starting elsewhere.
    offered.clear();
    EXPECT_TRUE(select.poll([&](unsigned s) {
        offered.push_back(s);
        return true;
    }));
    EXPECT_EQ(offered, (std::vector<unsigned>{1}));
}

}  // namespace
}  // namespace kova::session
