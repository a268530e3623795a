#pragma once
// Per-statement query failures: six categories, the kinds inside them, the
// server's numeric codes, and the text shown to users.

#include <cstdint>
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

}  // namespace kova::wire
