// Parking on a word and the adaptive spin's arithmetic.

#include "kova/runtime/park.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using kova::runtime::AdaptiveSpin;
using namespace std::chrono_literals;

TEST(Park, ReturnsWhenWokenOrTimedOut) {
    std::atomic<std::uint32_t> word{0};
    kova::runtime::park(word, 0, 1ms);  // nobody wakes it: the timeout ends it
    kova::runtime::park(word, 1, 60s);  // the word differs: returns at once
    std::atomic<bool> parking{false};
    std::thread waker([&] {
        while (!parking.load()) std::this_thread::yield();
        word.store(1);
        kova::runtime::unpark_all(word);
    });
    parking.store(true);
    while (word.load() == 0) kova::runtime::park(word, 0, 60s);
    waker.join();
    EXPECT_EQ(word.load(), 1u);
}

TEST(AdaptiveSpin, MissesTurnSpinningOffUntilAProbeFindsAgain) {
    const auto budget = kova::runtime::spin_budget();
    if (budget.count() == 0) GTEST_SKIP() << "spinning is turned off";
    AdaptiveSpin spin;
    EXPECT_EQ(spin.limit(), budget);
    spin.found(budget / 10);
    EXPECT_EQ(spin.limit(), budget);  // a quick find keeps the limit
    auto previous = spin.limit();
    int misses = 0;
    while (spin.limit().count() > 0) {
        spin.missed();
        ++misses;
        ASSERT_LE(spin.limit(), previous / 2 + 1ns);
        previous = spin.limit();
        ASSERT_LT(misses, 64);
    }
    int probes = 0;
    for (int i = 0; i < 640; ++i) probes += spin.limit().count() > 0;
    EXPECT_EQ(probes, 10);  // one wait in 64
    spin.found(budget / 5);
    EXPECT_EQ(spin.limit(), 2 * (budget / 5));
}

}  // namespace
