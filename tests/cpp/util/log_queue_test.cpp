#include "kova/util/log_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova::log::Level;
using kova::log::RecordQueue;

TEST(RecordQueue, WritersNeverWaitAndEveryRecordArrivesInOrder) {
    RecordQueue q;
    constexpr int kWriters = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&q, w] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(q.push(Level::Info, "t" + std::to_string(w), std::to_string(i)));
        });
    }
    // Nobody reads while they write: the queue takes everything.
    for (auto& t : writers) t.join();
    EXPECT_EQ(q.size(), static_cast<std::size_t>(kWriters * kEach));
    auto records = q.take(false);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kWriters * kEach));
    std::vector<int> next(kWriters, 0);
    for (const auto& r : records) {
        int w = std::stoi(r.target.substr(1));
        EXPECT_EQ(r.message, std::to_string(next[w]++));
    }
    EXPECT_EQ(q.peak(), static_cast<std::size_t>(kWriters * kEach));
    EXPECT_EQ(q.size(), 0u);
}

TEST(RecordQueue, WaitingReaderWakesForARecordAndForClose) {
    RecordQueue q;
    std::vector<kova::log::QueuedRecord> got;
    std::thread reader([&] {
        for (;;) {
            auto batch = q.take(true);
            if (batch.empty()) return;  // closed and drained
            for (auto& r : batch) got.push_back(std::move(r));
        }
    });
    ASSERT_TRUE(q.push(Level::Warn, "kova_driver::v1", "one"));
    ASSERT_TRUE(q.push(Level::Trace, "kova_driver::v1", std::string("two\0three", 9)));
    q.close();
    reader.join();
    // Records pushed before close are still delivered; later ones are refused.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, Level::Warn);
    EXPECT_EQ(got[1].message, std::string("two\0three", 9));
    EXPECT_FALSE(q.push(Level::Error, "x", "late"));
    EXPECT_TRUE(q.closed());
    EXPECT_TRUE(q.take(true).empty());
}

TEST(LogSink, InstalledSinkGetsFilteredRecordsAndTheSlotIsShared) {
    kova::log::reset_for_tests();
    auto q = std::make_shared<RecordQueue>();
    ASSERT_TRUE(kova::log::install(Level::Info, [q](Level l, std::string_view t, std::string_view m) { q->push(l, t, m); }));
    KOVA_INFO("a::b", "kept");
    KOVA_DEBUG("a::b", "filtered");
    // The slot is taken: neither install replaces the sink.
    EXPECT_FALSE(kova::log::install(Level::Trace));
    EXPECT_FALSE(kova::log::install(Level::Trace, [](Level, std::string_view, std::string_view) {}));
    KOVA_ERROR("c", "also kept");
    auto records = q->take(false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "a::b");
    EXPECT_EQ(records[0].message, "kept");
    EXPECT_EQ(records[1].level, Level::Error);
    kova::log::reset_for_tests();
}

}  // namespace
