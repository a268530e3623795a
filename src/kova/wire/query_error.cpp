#include "kova/wire/query_error.hpp"

#include "kova/util/text.hpp"

namespace kova::wire {

namespace {

using Kind = QueryError::Kind;
using Category = QueryError::Category;

struct KindInfo {
    const char* name;   // the kind's name in the debug form
    const char* text;   // fixed text, or the prefix before the message
    bool has_message;
};

KindInfo info(Kind k) noexcept {
    switch (k) {
        case Kind::QueryTooLong: return {"QueryTooLong", "Query too long", false};
        case Kind::SessionEnded: return {"SessionEnded", "Session ended (gracefully or not)", false};
        case Kind::RequestAborted: return {"RequestAborted", "Request aborted", false};
        case Kind::PlannerError: return {"PlannerError", "Planner error: ", true};
        case Kind::UnknownUser: return {"UnknownUser", "Unknown user", false};
        case Kind::Canceled: return {"Canceled", "Canceled", false};
        case Kind::InvalidArgs: return {"InvalidArgs", "", true};
        case Kind::ResultOutOfRange: return {"ResultOutOfRange", "", true};
        case Kind::InvalidGuid: return {"InvalidGuid", "GUID not valid or already in use", false};
        case Kind::MemQuotaExceeded: return {"MemQuotaExceeded", "Memory quota exceeded", false};
        case Kind::MemTempExceeded: return {"MemTempExceeded", "Temporary buffer overflow", false};
        case Kind::OrkaConnectionFailed: return {"OrkaConnectionFailed", "ORKA server connection failed", false};
        case Kind::OrkaQueryLinkingFailed:
            return {"OrkaQueryLinkingFailed", "Query function in ORKA has not been linked correctly", false};
        case Kind::OrkaNoDatabase: return {"OrkaNoDatabase", "No ORKA database present", false};
        case Kind::OrkaUnknownTable: return {"OrkaUnknownTable", "Unknown ORKA table: ", true};
        case Kind::MyExecuteFailed: return {"MyExecuteFailed", "MySQL execute error: ", true};
        case Kind::MyFetchFailed: return {"MyFetchFailed", "MySQL fetch error: ", true};
        case Kind::PgExecuteFailed: return {"PgExecuteFailed", "Postgres execute error: ", true};
        case Kind::PgFetchFailed: return {"PgFetchFailed", "Postgres fetch error: ", true};
        case Kind::SqliteExecuteFailed: return {"SqliteExecuteFailed", "Sqlite execute error: ", true};
        case Kind::SqliteFetchFailed: return {"SqliteFetchFailed", "Sqlite fetch error: ", true};
        case Kind::OdbcExecuteFailed: return {"OdbcExecuteFailed", "ODBC execute error: ", true};
        case Kind::OdbcFetchFailed: return {"OdbcFetchFailed", "ODBC fetch error: ", true};
        case Kind::MapExecError: return {"MapExecError", "Map query execute error: ", true};
        case Kind::InternalError: return {"InternalError", "Internal error during query procesing: ", true};
        case Kind::Unknown: return {"Unknown", "", true};
    }
    return {"Unknown", "", true};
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

}  // namespace

QueryError::Category QueryError::category() const noexcept {
    switch (kind) {
        case Kind::QueryTooLong:
        case Kind::SessionEnded:
        case Kind::RequestAborted: return Category::Client;
        case Kind::PlannerError:
        case Kind::UnknownUser: return Category::Compile;
        case Kind::Canceled:
        case Kind::InvalidArgs:
        case Kind::ResultOutOfRange:
        case Kind::InvalidGuid:
        case Kind::MemQuotaExceeded:
        case Kind::MemTempExceeded: return Category::Runtime;
        case Kind::InternalError: return Category::Internal;
        case Kind::Unknown: return Category::Unknown;
        default: return Category::External;
    }
}

bool QueryError::has_message() const noexcept { return info(kind).has_message; }

std::string QueryError::text() const {
    std::string out = category_prefix(category());
    if (kind == Kind::Unknown) {
        out += std::to_string(code);
        out += " (";
        out += message;
        out += ')';
        return out;
    }
    const KindInfo ki = info(kind);
    out += ki.text;
    if (ki.has_message) out += message;
    return out;
}

std::string QueryError::debug() const {
    if (kind == Kind::Unknown)
        return "Unknown { code: " + std::to_string(code) + ", message: " + kova::quote_debug(message) + " }";
    const KindInfo ki = info(kind);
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
    auto dropped = [](Kind k) { return QueryError{k, 0, {}}; };
    auto kept = [&message](Kind k) { return QueryError{k, 0, std::move(message)}; };
    switch (code) {
        case 1: return dropped(Kind::Canceled);
        case 2: return kept(Kind::InternalError);
        case 100: return dropped(Kind::SessionEnded);
        case 101: return dropped(Kind::RequestAborted);
        case 102: return dropped(Kind::QueryTooLong);
        case 1000: return kept(Kind::PlannerError);
        case 1001: return dropped(Kind::UnknownUser);
        case 2000: return dropped(Kind::InvalidGuid);
        case 2001: return dropped(Kind::MemQuotaExceeded);
        case 2002: return dropped(Kind::MemTempExceeded);
        case 2100: return dropped(Kind::OrkaConnectionFailed);
        case 2101: return dropped(Kind::OrkaQueryLinkingFailed);
        case 2102: return dropped(Kind::OrkaNoDatabase);
        case 2103: return kept(Kind::OrkaUnknownTable);
        case 2200: return kept(Kind::MyExecuteFailed);
        case 2201: return kept(Kind::MyFetchFailed);
        case 2210: return kept(Kind::PgExecuteFailed);
        case 2211: return kept(Kind::PgFetchFailed);
        case 2220: return kept(Kind::SqliteExecuteFailed);
        case 2221: return kept(Kind::SqliteFetchFailed);
        case 2230: return kept(Kind::OdbcExecuteFailed);
        case 2231: return kept(Kind::OdbcFetchFailed);
        case 2300: return kept(Kind::MapExecError);
        case 3000: return kept(Kind::InvalidArgs);
        case 3001: return kept(Kind::ResultOutOfRange);
        default: return QueryError{Kind::Unknown, code, std::move(message)};
    }
}

}  // namespace kova::wire
