#include "kova/wire/query_error.hpp"

#include <iterator>

#include "kova/util/text.hpp"

namespace kova::wire {

namespace {

using Kind = QueryError::Kind;
using Category = QueryError::Category;

constexpr Category C = Category::Client;
constexpr Category P = Category::Compile;
constexpr Category R = Category::Runtime;
constexpr Category X = Category::External;

// The one table of query errors. A kind that keeps the server's message shows
// `text` followed by it; the others show `text` alone and drop the message.
constexpr QueryErrorKind kKinds[] = {
    {Kind::QueryTooLong, 102, C, "QueryTooLong", "Query too long", false, "QueryTooLong"},
    {Kind::SessionEnded, 100, C, "SessionEnded", "Session ended (gracefully or not)", false, "SessionEnded"},
    {Kind::RequestAborted, 101, C, "RequestAborted", "Request aborted", false, "RequestAborted"},
    {Kind::PlannerError, 1000, P, "PlannerError", "Planner error: ", true, "CompilationError"},
    {Kind::UnknownUser, 1001, P, "UnknownUser", "Unknown user", false, "CompilationError"},
    {Kind::Canceled, 1, R, "Canceled", "Canceled", false, "QueryCanceled"},
    {Kind::InvalidArgs, 3000, R, "InvalidArgs", "", true, "InvalidDataError"},
    {Kind::ResultOutOfRange, 3001, R, "ResultOutOfRange", "", true, "InvalidDataError"},
    {Kind::InvalidGuid, 2000, R, "InvalidGuid", "GUID not valid or already in use", false, "InvalidGuid"},
    {Kind::MemQuotaExceeded, 2001, R, "MemQuotaExceeded", "Memory quota exceeded", false, "ResourceLimitExceeded"},
    {Kind::MemTempExceeded, 2002, R, "MemTempExceeded", "Temporary buffer overflow", false, "ResourceLimitExceeded"},
    {Kind::OrkaConnectionFailed, 2100, X, "OrkaConnectionFailed", "ORKA server connection failed", false,
     "ExternalSourceError"},
    {Kind::OrkaQueryLinkingFailed, 2101, X, "OrkaQueryLinkingFailed",
     "Query function in ORKA has not been linked correctly", false, "ExternalSourceError"},
    {Kind::OrkaNoDatabase, 2102, X, "OrkaNoDatabase", "No ORKA database present", false, "ExternalSourceError"},
    {Kind::OrkaUnknownTable, 2103, X, "OrkaUnknownTable", "Unknown ORKA table: ", true, "ExternalSourceError"},
    {Kind::MyExecuteFailed, 2200, X, "MyExecuteFailed", "MySQL execute error: ", true, "ExternalSourceError"},
    {Kind::MyFetchFailed, 2201, X, "MyFetchFailed", "MySQL fetch error: ", true, "ExternalSourceError"},
    {Kind::PgExecuteFailed, 2210, X, "PgExecuteFailed", "Postgres execute error: ", true, "ExternalSourceError"},
    {Kind::PgFetchFailed, 2211, X, "PgFetchFailed", "Postgres fetch error: ", true, "ExternalSourceError"},
    {Kind::SqliteExecuteFailed, 2220, X, "SqliteExecuteFailed", "Sqlite execute error: ", true,
     "ExternalSourceError"},
    {Kind::SqliteFetchFailed, 2221, X, "SqliteFetchFailed", "Sqlite fetch error: ", true, "ExternalSourceError"},
    {Kind::OdbcExecuteFailed, 2230, X, "OdbcExecuteFailed", "ODBC execute error: ", true, "ExternalSourceError"},
    {Kind::OdbcFetchFailed, 2231, X, "OdbcFetchFailed", "ODBC fetch error: ", true, "ExternalSourceError"},
    {Kind::MapExecError, 2300, X, "MapExecError", "Map query execute error: ", true, "ExternalSourceError"},
    {Kind::InternalError, 2, Category::Internal, "InternalError", "Internal error during query procesing: ", true,
     "InternalServerError"},
    {Kind::Unknown, 0, Category::Unknown, "Unknown", "", true, "UnknownServerError"},
};

constexpr bool in_kind_order() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
    return std::size(kKinds) == static_cast<std::size_t>(Kind::Unknown) + 1;
}
static_assert(in_kind_order(), "the table lists every kind once, in the order of QueryError::Kind");

}  // namespace

std::span<const QueryErrorKind> query_error_kinds() noexcept { return kKinds; }

const QueryErrorKind& query_error_kind(Kind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(kKinds) ? kKinds[i] : kKinds[std::size(kKinds) - 1];
}

const char* category_prefix(Category c) noexcept {
    switch (c) {
        case Category::Client: return "Client error: ";
        case Category::Compile: return "Compilation error: ";
        case Category::Runtime: return "Runtime error: ";
        case Category::External: return "External error: ";
        case Category::Internal: return "Internal error: ";
        case Category::Unknown: return "Unknown error: ";
    }
    return "";
}

const char* category_name(Category c) noexcept {
    switch (c) {
        case Category::Client: return "Client";
        case Category::Compile: return "Compile";
        case Category::Runtime: return "Runtime";
        case Category::External: return "External";
        case Category::Internal: return "Internal";
        case Category::Unknown: return "Unknown";
    }
    return "";
}

QueryError::Category QueryError::category() const noexcept { return query_error_kind(kind).category; }

bool QueryError::has_message() const noexcept { return query_error_kind(kind).has_message; }

std::int32_t QueryError::wire_code() const noexcept {
    return kind == Kind::Unknown ? code : query_error_kind(kind).code;
}

std::string QueryError::text() const {
    std::string out = category_prefix(category());
    if (kind == Kind::Unknown) {
        out += std::to_string(code);
        out += " (";
        out += message;
        out += ')';
        return out;
    }
    const QueryErrorKind& ki = query_error_kind(kind);
    out += ki.text;
    if (ki.has_message) out += message;
    return out;
}

std::string QueryError::debug() const {
    if (kind == Kind::Unknown)
        return "Unknown { code: " + std::to_string(code) + ", message: " + kova::quote_debug(message) + " }";
    const QueryErrorKind& ki = query_error_kind(kind);
    std::string out = category_name(category());
    out += '(';
    out += ki.name;
    if (ki.has_message) {
        out += '(';
        out += kova::quote_debug(message);
        out += ')';
    }
    out += ')';
    return out;
}

QueryError query_error_from_code(std::int32_t code, std::string message) {
    for (const QueryErrorKind& k : kKinds) {
        if (k.code != code || k.kind == Kind::Unknown) continue;
        if (!k.has_message) return QueryError{k.kind, 0, {}};
        return QueryError{k.kind, 0, std::move(message)};
    }
    return QueryError{Kind::Unknown, code, std::move(message)};
}

}  // namespace kova::wire
