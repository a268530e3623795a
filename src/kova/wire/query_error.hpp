#pragma once
// Per-statement query failures: six categories, the kinds inside them, the
// server's numeric codes, and the text shown to users. The table of kinds
// (query_error.cpp) is the one list of them: the Python classes, the test and
// development servers' codes and the errors page are checked against it.

#include <cstdint>
#include <span>
#include <string>

namespace kova::wire {

struct QueryError {
    enum class Category : std::uint8_t { Client, Compile, Runtime, External, Internal, Unknown };

    enum class Kind : std::uint8_t {
        // Client
        QueryTooLong,
        SessionEnded,
        RequestAborted,
        // Compile
        PlannerError,
        UnknownUser,
        // Runtime
        Canceled,
        InvalidArgs,
        ResultOutOfRange,
        InvalidGuid,
        MemQuotaExceeded,
        MemTempExceeded,
        // External
        OrkaConnectionFailed,
        OrkaQueryLinkingFailed,
        OrkaNoDatabase,
        OrkaUnknownTable,
        MyExecuteFailed,
        MyFetchFailed,
        PgExecuteFailed,
        PgFetchFailed,
        SqliteExecuteFailed,
        SqliteFetchFailed,
        OdbcExecuteFailed,
        OdbcFetchFailed,
        MapExecError,
        // Internal
        InternalError,
        // Unknown: code and message
        Unknown,
    };

    Kind kind = Kind::Unknown;
    std::int32_t code = 0;  // only meaningful for Unknown
    std::string message;    // kept for the kinds that carry the server's text, else empty

    Category category() const noexcept;
    bool has_message() const noexcept;  // whether the kind carries a message
    // The numeric code: the kind's own, or the server's for Unknown.
    std::int32_t wire_code() const noexcept;

    // Errors the client makes itself, without a wire code.
    static QueryError SessionEnded() { return QueryError{Kind::SessionEnded, 0, {}}; }
    static QueryError RequestAborted() { return QueryError{Kind::RequestAborted, 0, {}}; }
    static QueryError QueryTooLong() { return QueryError{Kind::QueryTooLong, 0, {}}; }

    // Category prefix and kind text, e.g. "Runtime error: Canceled".
    std::string text() const;
    // Client(SessionEnded), Compile(PlannerError("...")), Unknown { code: 7, message: "..." }
    std::string debug() const;

    friend bool operator==(const QueryError&, const QueryError&) = default;
};

// The error for a non-zero result code from the server; unlisted codes become
// Unknown(code, message).
QueryError query_error_from_code(std::int32_t code, std::string message);

// One kind of the table.
struct QueryErrorKind {
    QueryError::Kind kind;
    std::int32_t code;  // its numeric code; 0 for Unknown, whose code comes with it
    QueryError::Category category;
    const char* name;   // "PlannerError": the kind's name in the debug form
    const char* text;   // the fixed text after the category prefix, or the prefix of the kept message
    bool has_message;
    // The family callers catch it by: the name of its exception class in
    // Python ("CompilationError"); every kind of a family shares it.
    const char* family;
};

// Every kind, in the order of QueryError::Kind.
std::span<const QueryErrorKind> query_error_kinds() noexcept;
const QueryErrorKind& query_error_kind(QueryError::Kind kind) noexcept;

// "Client", "Compile", ... and "Client error: ", "Compilation error: ", ...
const char* category_name(QueryError::Category category) noexcept;
const char* category_prefix(QueryError::Category category) noexcept;

}  // namespace kova::wire
