// Texts of the wire layer's error values: framing, protocol and query errors.
#include <gtest/gtest.h>

#include <string>

#include "kova/wire/client_message.hpp"
#include "kova/wire/framing.hpp"
#include "kova/wire/query_error.hpp"

namespace kova::wire {
namespace {

// Each case pairs one FramingError with its display text and its debug form. The
// InvalidOpcode(4294967295u) and SizeTooBig(4294967296ull) cases use the largest 32-bit value and
// 2^32, so both numbers must be printed in full, with no narrowing or sign.
TEST(FramingError, Texts) {
    struct Case {
        FramingError err;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {FramingError::HeaderReadFailed(), "header read failed", "HeaderReadFailed"},
        {FramingError::InvalidBody("auth_success"), "invalid auth_success body", "InvalidBody(\"auth_success\")"},
        {FramingError::InvalidOpcode(3), "invalid opcode: 3", "InvalidOpcode(3)"},
        {FramingError::InvalidOpcode(4294967295u), "invalid opcode: 4294967295", "InvalidOpcode(4294967295)"},
        {FramingError::InvalidUtf8(), "invalid UTF8 bytes", "InvalidUtf8"},
        {FramingError::RawReadFailed(), "raw read failed", "RawReadFailed"},
        {FramingError::RawWriteFailed(), "raw write failed", "RawWriteFailed"},
        {FramingError::SizeTooBig(4294967296ull), "size too big: 4294967296", "SizeTooBig(4294967296)"},
    };
    // Without SCOPED_TRACE a failure inside the loop would not say which entry broke, so each case
    // is labelled with its expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.err.text(), c.text);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

// 1048577 is 2^20 + 1. It checks that the length is printed as given, not rounded or truncated.
TEST(ProtoError, Texts) {
    // The text form has only a prefix and the number, while debug() below uses the kind name with
    // the number in parentheses.
    EXPECT_EQ(ProtoError::QueryTooLong(1048577).text(), "SQL query too long: 1048577");
    EXPECT_EQ(ProtoError::UnknownTypeId(11).text(), "unknown type id: 11");
    EXPECT_EQ(ProtoError::UnknownTypeId(11).debug(), "UnknownTypeId(11)");
}

// One row of the table: the code and message handed to query_error_from_code, and the category and
// text expected back.
struct CodeCase {
    std::int32_t code;
    const char* message;
    QueryError::Category category;
    const char* text;
};

// A parameterised fixture, so each CodeCase runs as its own test instance under the AllCodes
// prefix.
class QueryErrorCodes : public ::testing::TestWithParam<CodeCase> {};

// Goes through query_error_from_code, the same entry point the decoder uses for result items, and
// checks category, text and wire_code together for every code.
TEST_P(QueryErrorCodes, TextAndCategory) {
    const auto& c = GetParam();
    // Building the error from a raw code is the path under test; named factories such as
    // SessionEnded are covered separately below.
    const QueryError e = query_error_from_code(c.code, c.message);
    EXPECT_EQ(e.category(), c.category);
    EXPECT_EQ(e.text(), c.text);
    // The code the error was made from is the one it reports.
    EXPECT_EQ(e.wire_code(), c.code);
}

using Cat = QueryError::Category;
// Every listed case passes the same message "M", so the expected texts show which codes splice it
// in and which drop it. For example, 1000 gives "Planner error: M" and 1 gives "Canceled". The
// minimum int is written as -2147483647 - 1 so the expression stays an int32 rather than a wider
// literal.
INSTANTIATE_TEST_SUITE_P(
    AllCodes, QueryErrorCodes,
    ::testing::Values(
        CodeCase{1, "M", Cat::Runtime, "Runtime error: Canceled"},
        CodeCase{2, "M", Cat::Internal, "Internal error: Internal error during query procesing: M"},
        CodeCase{100, "M", Cat::Client, "Client error: Session ended (gracefully or not)"},
        CodeCase{101, "M", Cat::Client, "Client error: Request aborted"},
        CodeCase{102, "M", Cat::Client, "Client error: Query too long"},
        CodeCase{1000, "M", Cat::Compile, "Compilation error: Planner error: M"},
        CodeCase{1001, "M", Cat::Compile, "Compilation error: Unknown user"},
        CodeCase{2000, "M", Cat::Runtime, "Runtime error: GUID not valid or already in use"},
        CodeCase{2001, "M", Cat::Runtime, "Runtime error: Memory quota exceeded"},
        CodeCase{2002, "M", Cat::Runtime, "Runtime error: Temporary buffer overflow"},
        CodeCase{2100, "M", Cat::External, "External error: ORKA server connection failed"},
        CodeCase{2101, "M", Cat::External, "External error: Query function in ORKA has not been linked correctly"},
        CodeCase{2102, "M", Cat::External, "External error: No ORKA database present"},
        CodeCase{2103, "M", Cat::External, "External error: Unknown ORKA table: M"},
        CodeCase{2200, "M", Cat::External, "External error: MySQL execute error: M"},
        CodeCase{2201, "M", Cat::External, "External error: MySQL fetch error: M"},
        CodeCase{2210, "M", Cat::External, "External error: Postgres execute error: M"},
        CodeCase{2211, "M", Cat::External, "External error: Postgres fetch error: M"},
        CodeCase{2220, "M", Cat::External, "External error: Sqlite execute error: M"},
        CodeCase{2221, "M", Cat::External, "External error: Sqlite fetch error: M"},
        CodeCase{2230, "M", Cat::External, "External error: ODBC execute error: M"},
        CodeCase{2231, "M", Cat::External, "External error: ODBC fetch error: M"},
        CodeCase{2300, "M", Cat::External, "External error: Map query execute error: M"},
        CodeCase{3000, "M", Cat::Runtime, "Runtime error: M"},
        CodeCase{3001, "M", Cat::Runtime, "Runtime error: M"},
        // Unlisted codes, negative ones and neighbours of listed ones are Unknown.
        CodeCase{7, "M", Cat::Unknown, "Unknown error: 7 (M)"},
        CodeCase{-1, "M", Cat::Unknown, "Unknown error: -1 (M)"},
        CodeCase{2104, "M", Cat::Unknown, "Unknown error: 2104 (M)"},
        CodeCase{-2147483647 - 1, "", Cat::Unknown, "Unknown error: -2147483648 ()"},
        // An empty kept message leaves the trailing blank of the prefix.
        CodeCase{2200, "", Cat::External, "External error: MySQL execute error: "}));

// For code 1 the caller's message is discarded outright, and the message field is empty, not
// merely hidden from text(). Code 1000 keeps "x" verbatim.
TEST(QueryError, DroppedMessagesAreNotKept) {
    EXPECT_TRUE(query_error_from_code(1, "secret detail").message.empty());
    EXPECT_EQ(query_error_from_code(1000, "x").message, "x");
}

// debug() nests the category and kind in parentheses. Kept messages appear quoted, with embedded
// quotes escaped by backslashes. Unknown codes use a brace form naming the code and the message.
TEST(QueryError, DebugForms) {
    EXPECT_EQ(QueryError::SessionEnded().debug(), "Client(SessionEnded)");
    // A QueryError built by the named factory renders the same text as code 101 in the table
    // above.
    EXPECT_EQ(QueryError::RequestAborted().text(), "Client error: Request aborted");
    EXPECT_EQ(query_error_from_code(1000, "bad \"col\"").debug(), "Compile(PlannerError(\"bad \\\"col\\\"\"))");
    EXPECT_EQ(query_error_from_code(1, "x").debug(), "Runtime(Canceled)");
    EXPECT_EQ(query_error_from_code(7, "M").debug(), "Unknown { code: 7, message: \"M\" }");
}

}  // namespace
}  // namespace kova::wire
