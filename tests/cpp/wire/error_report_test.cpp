#include "kova/wire/error_report.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kova/util/utf8.hpp"
#include "kova/wire/framing.hpp"

namespace kova::wire {
namespace {

// An outer layer's context, as the session attaches its own.
struct StepFailed {
    const char* what;
    std::string text() const { return what; }
};

// Lines of a listing, split at newlines.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto nl = s.find('\n', start);
        out.push_back(s.substr(start, nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

TEST(ErrorReport, SingleContextRendersItsTextAndOneLocatedLine) {
    const auto r = ErrorReport::create(FramingError::RawReadFailed());
    EXPECT_EQ(r.text(), "raw read failed");
    const auto l = lines(r.listing());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("0: raw read failed, at ", 0), 0u) << l[0];
    EXPECT_NE(l[0].find("error_report_test.cpp:"), std::string::npos) << l[0];
}

TEST(ErrorReport, AttachPutsTheNewContextFirst) {
    auto r = ErrorReport::from_io(IoError::early_eof());
    ASSERT_EQ(r.frames().size(), 1u);
    r.attach(FramingError::RawReadFailed());
    ASSERT_EQ(r.frames().size(), 2u);
    EXPECT_EQ(r.frames()[0].text(), "raw read failed");
    EXPECT_EQ(r.text(), "raw read failed - early eof");
    const auto l = lines(r.listing());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].rfind("0: raw read failed, at ", 0), 0u);
    EXPECT_EQ(l[1].rfind("1: early eof, at ", 0), 0u);
}

TEST(ErrorReport, TextSkipsMiddleFramesListingShowsThem) {
    const auto r = ErrorReport::from_io(IoError::idle_timeout())
                       .attach(FramingError::HeaderReadFailed())
                       .attach(StepFailed{"Recv failed"});
    EXPECT_EQ(r.text(), "Recv failed - idle timeout");
    const auto l = lines(r.listing());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1].rfind("1: header read failed, at ", 0), 0u);
    EXPECT_EQ(l[2].rfind("2: idle timeout, at ", 0), 0u);
}

TEST(ErrorReport, IoCausesBecomeFramesWithoutLocation) {
    IoError err = IoError::other("connection reset");
    err.causes = {"tls alert", "peer closed"};
    const auto r = ErrorReport::from_io(err);
    ASSERT_EQ(r.frames().size(), 3u);
    EXPECT_TRUE(r.frames()[0].location.has_value());
    EXPECT_FALSE(r.frames()[1].location.has_value());
    EXPECT_FALSE(r.frames()[2].location.has_value());
    EXPECT_EQ(r.text(), "connection reset - peer closed");
    const auto l = lines(r.listing());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], "1: tls alert");
    EXPECT_EQ(l[2], "2: peer closed");
}

TEST(ErrorReport, LocationIsWhereTheContextWasAttached) {
    const unsigned line = __LINE__ + 1;
    const auto r = ErrorReport::create(FramingError::InvalidUtf8());
    ASSERT_TRUE(r.frames()[0].location);
    EXPECT_EQ(r.frames()[0].location->line, line);
}

TEST(ErrorReport, Utf8ErrorIsAContext) {
    const auto bad = kova::validate_utf8(std::string_view("\xFF\xFE", 2));
    ASSERT_TRUE(bad);
    const auto r = ErrorReport::create(*bad).attach(FramingError::InvalidUtf8());
    EXPECT_EQ(r.text(), "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ErrorReport, CurrentContextByType) {
    auto r = ErrorReport::from_io(IoError::early_eof()).attach(StepFailed{"Session stopped externally"});
    ASSERT_NE(r.current_if<StepFailed>(), nullptr);
    EXPECT_STREQ(r.current_as<StepFailed>().what, "Session stopped externally");
    EXPECT_EQ(r.current_if<FramingError>(), nullptr);
    try {
        (void)r.current_as<FramingError>();
        FAIL() << "mismatch must throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "error type must match");
    }
}

TEST(ErrorReport, AttachOnTemporaryReturnsAnOwnedReport) {
    // Binding the result of attach on a temporary must not dangle.
    auto&& r = ErrorReport::create(FramingError::RawReadFailed()).attach(StepFailed{"Recv failed"});
    EXPECT_EQ(r.frames().size(), 2u);
    EXPECT_EQ(r.text(), "Recv failed - raw read failed");
}

}  // namespace
}  // namespace kova::wire
