// Bounded previews of a result for IPython and Jupyter (_repr_pretty_ and
// _repr_html_): the row count, the columns with their types and the first and
// last rows, every cell cut short. repr() keeps every byte, which a notebook
// echoing a million rows cannot afford; these stay small whatever the result.
// Timestamp columns ("ts", "epoch") show as UTC dates and times.

#include "kova/py/rows_preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/py/args.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/rows/rows.hpp"

namespace kova::py {

namespace {

// Builds small text and HTML previews of a rows::Rows result for IPython and Jupyter. make_preview
// walks the row boundaries once, keeps spans for at most five head and five tail rows, and decodes
// only those through cell, which formats each value as Python would show it in a tuple, or as a
// UTC timestamp. The Preview it fills is rendered either by preview_text as an aligned plain-text
// table or by preview_html as an escaped HTML table. The two method definitions at the end expose
// these as _repr_pretty_ and _repr_html_.
constexpr std::size_t kHeadRows = 5;
constexpr std::size_t kTailRows = 5;
constexpr std::size_t kMaxColumns = 20;
constexpr std::size_t kMaxCellChars = 40;  // code points, the ellipsis included
// Bytes of a text or blob value looked at: enough for kMaxCellChars after escaping.
constexpr std::size_t kMaxValueBytes = 4 * kMaxCellChars;

const char* const kEllipsis = "\xE2\x80\xA6";  // U+2026

using RowsPtr = std::shared_ptr<const rows::Rows>;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes, counts as
// one.
std::size_t code_points(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// At most `limit` code points, the last one an ellipsis when something was cut.
std::string cut(std::string s, std::size_t limit = kMaxCellChars, bool cut_already = false) {
    // A string already within the limit comes back unchanged unless the caller says it was
    // truncated earlier, in which case an ellipsis is still appended.
    if (!cut_already && code_points(s) <= limit) return s;
    // keep leaves one code point for the ellipsis, and the loop stops on the lead byte of code
    // point keep+1, so the last kept character stays whole: 45 ASCII characters with limit 40
    // become 39 plus the ellipsis.
    std::size_t keep = limit - 1, seen = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == keep) break;
            ++seen;
        }
    }
    s.resize(i);
    return s + kEllipsis;
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (!p) throw_error_set();
    return std::string(p, static_cast<std::size_t>(n));
}

// Python's repr of a str or bytes made from at most kMaxValueBytes of the value.
std::string bytes_repr(std::span<const std::byte> bytes, bool text) {
    const bool long_value = bytes.size() > kMaxValueBytes;
    const char* p = reinterpret_cast<const char*>(bytes.data());
    auto n = static_cast<Py_ssize_t>(std::min(bytes.size(), kMaxValueBytes));
    Ref obj = text ? Ref::check(PyUnicode_DecodeUTF8(p, n, "replace")) : Ref::check(PyBytes_FromStringAndSize(p, n));
    Ref r = Ref::check(PyObject_Repr(obj.get()));
    return cut(utf8_of(r.get()), kMaxCellChars, long_value);
}

std::string float_repr(double v) {
    // Mode 'r' gives the shortest string that round-trips, and Py_DTSF_ADD_DOT_0 makes 2.0 show as
    // "2.0", as Python does. The buffer is allocated by Python and freed after the copy.
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw_error_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the origin to 0000-03-01 so the leap day falls last in each year. The era is a
    // 400-year block of 146097 days, and the z - 146096 makes the division floor for negative
    // days. Tracing z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year
    // 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, which belong to the
    // following civil year.
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// Microseconds since the epoch as UTC text: "2024-01-02 03:04:05.5", or
// "2024-01-02" for midnight when `date_at_midnight`; nullopt outside years 1..9999.
std::optional<std::string> utc_text(std::int64_t micros, bool date_at_midnight) {
    constexpr std::int64_t kDay = 86400LL * 1000000LL;
    std::int64_t days = micros / kDay, rest = micros % kDay;
    // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
    // microsecond becomes 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 1 || y > 9999) return std::nullopt;
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    std::string out(buf, static_cast<std::size_t>(n));
    // Only a caller asking for dates gets the bare date, and only at exactly midnight.
    if (date_at_midnight && rest == 0) return out;
    const std::int64_t secs = rest / 1000000, frac = rest % 1000000;
    n = std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    out.append(buf, static_cast<std::size_t>(n));
    // Trailing zeros of the six-digit fraction are dropped, so 500000 microseconds shows as ".5".
    if (frac) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
        std::string f(buf, static_cast<std::size_t>(n));
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

// A timestamp column's value as a UTC date and time: "ts" (float seconds) and
// "epoch" (whole seconds, a date when at midnight). nullopt for other columns
// and for values no calendar date shows (infinities, NaN, beyond year 9999).
std::optional<std::string> timestamp_cell(const rows::Column& col, const rows::Value& x) {
    // Only scalar timestamp columns qualify. A nullopt makes cell fall back to the plain value.
    if (col.type.kind() != rows::LogicalType::Kind::Scalar || !col.type.scalar().is_timestamp()) return std::nullopt;
    using K = rows::Value::Kind;
    if (x.kind == K::Float) {
        // Seconds are scaled to microseconds and rounded with the current rounding mode,
        // round-to-nearest by default.
        const double micros = std::nearbyint(x.f[0] * 1e6);
        // 4e17 microseconds keeps the cast inside int64, and utc_text then rejects years past
        // 9999. The negated comparison is false for NaN.
        if (!(std::fabs(micros) < 4e17)) return std::nullopt;  // also NaN and the infinities
        return utc_text(static_cast<std::int64_t>(micros), false);
    }
    // Below 2^40 seconds, multiplying by 1000000 stays under about 1.1e18, inside int64.
    if (x.kind == K::Uint && x.u[0] < (1ULL << 40)) return utc_text(static_cast<std::int64_t>(x.u[0]) * 1000000, true);
    if (x.kind == K::Int && x.i[0] > -(1LL << 40) && x.i[0] < (1LL << 40)) return utc_text(x.i[0] * 1000000, true);
    return std::nullopt;
}

// The value as Python would show it in a tuple.
std::string cell(const rows::RowType& rt, std::span<const std::byte> row, std::size_t column) {
    auto v = rows::value(rt, row, column);
    // A value that cannot be read shows its error text in the cell rather than failing the whole
    // preview.
    if (!v) return cut("<error: " + v.error().text() + ">");
    const rows::Value& x = v.value();
    // Null values skip timestamp formatting so they show as None.
    if (x.kind != rows::Value::Kind::Null)
        if (auto text = timestamp_cell(rt.columns()[column], x)) return *text;
    using K = rows::Value::Kind;
    switch (x.kind) {
        case K::Null: return "None";
        case K::Bool: return x.b ? "True" : "False";
        case K::Int: return std::to_string(x.i[0]);
        case K::Uint: return std::to_string(x.u[0]);
        case K::Float: return float_repr(x.f[0]);
        case K::IntPair: return "(" + std::to_string(x.i[0]) + ", " + std::to_string(x.i[1]) + ")";
        case K::UintPair: return "(" + std::to_string(x.u[0]) + ", " + std::to_string(x.u[1]) + ")";
        case K::FloatPair: return cut("(" + float_repr(x.f[0]) + ", " + float_repr(x.f[1]) + ")");
        case K::Text: return bytes_repr(x.bytes, true);
        case K::Bytes: return bytes_repr(x.bytes, false);
    }
    // Reached only for a kind outside the switch.
    return "?";
}

// Everything the two renderers need, already formatted and cut, so they never touch the rows
// again.
struct Preview {
    std::size_t num_rows = 0;  // rows the cursor walked
    // All columns of the row type, which may exceed names.size() when more than kMaxColumns exist.
    std::size_t num_columns = 0;
    std::vector<std::string> names;  // the shown columns only
    // Type names parallel to names, with "?" appended for nullable columns.
    std::vector<std::string> types;
    // (row position, cells); an empty position marks the gap between head and tail
    std::vector<std::pair<std::optional<std::size_t>, std::vector<std::string>>> rows;
};

Preview make_preview(const rows::Rows& r) {
    Preview p;
    const rows::RowType& rt = r.rtype();
    p.num_columns = rt.num_columns();
    // Columns past kMaxColumns are counted but neither named nor decoded.
    const std::size_t shown = std::min(p.num_columns, kMaxColumns);
    for (std::size_t c = 0; c < shown; ++c) {
        const auto& col = rt.columns()[c];
        p.names.push_back(cut(col.name));
        p.types.push_back(cut(col.type.name() + (col.nullable ? "?" : "")));
    }
    // One walk over the row boundaries; only the kept rows are decoded.
    std::vector<std::span<const std::byte>> head;
    std::deque<std::span<const std::byte>> tail;
    rows::RowCursor cursor(r);
    while (auto row = cursor.next()) {
        if (head.size() < kHeadRows) {
            head.push_back(*row);
        } else {
            tail.push_back(*row);
            // Once the head holds kHeadRows, the deque keeps only the latest kTailRows. With 12
            // rows the head is 0 to 4 and the tail ends as 7 to 11.
            if (tail.size() > kTailRows) tail.pop_front();
        }
        ++p.num_rows;
    }
    auto add = [&](std::size_t pos, std::span<const std::byte> row) {
        std::vector<std::string> cells;
        for (std::size_t c = 0; c < shown; ++c) cells.push_back(cell(rt, row, c));
        p.rows.emplace_back(pos, std::move(cells));
    };
    for (std::size_t i = 0; i < head.size(); ++i) add(i, head[i]);
    // The gap marker goes in only when rows were skipped: 12 rows give tail_start 7 > 5, while 10
    // rows give tail_start 5 and no gap.
    const std::size_t tail_start = p.num_rows - tail.size();
    if (tail_start > head.size()) p.rows.emplace_back(std::nullopt, std::vector<std::string>{});
    for (std::size_t i = 0; i < tail.size(); ++i) add(tail_start + i, tail[i]);
    return p;
}

std::string summary(const Preview& p) {
    // Gives counts with singular or plural, for example "1 row, 25 columns (the first 20 shown)".
    std::string s = std::to_string(p.num_rows) + (p.num_rows == 1 ? " row, " : " rows, ") +
                    std::to_string(p.num_columns) + (p.num_columns == 1 ? " column" : " columns");
    if (p.num_columns > p.names.size())
        s += " (the first " + std::to_string(p.names.size()) + " shown)";
    return s;
}

std::string pad(const std::string& s, std::size_t width) {
    // Width is measured in code points so multi-byte text aligns. Strings already at or past the
    // width are left as they are.
    std::size_t n = code_points(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// <Rows: 3 rows, 2 columns>
//    id   name
//    i64  text?
// 0  1    'a'
// …
std::string preview_text(const Preview& p) {
    // The first two lines are the name and type headers, each starting with an empty cell above
    // the row-position column.
    std::vector<std::vector<std::string>> lines;
    lines.push_back({""});
    lines.push_back({""});
    for (std::size_t c = 0; c < p.names.size(); ++c) {
        lines[0].push_back(p.names[c]);
        lines[1].push_back(p.types[c]);
    }
    for (const auto& [pos, cells] : p.rows) {
        // The gap row is a single ellipsis cell with no values.
        std::vector<std::string> line{pos ? std::to_string(*pos) : std::string(kEllipsis)};
        line.insert(line.end(), cells.begin(), cells.end());
        lines.push_back(std::move(line));
    }
    // One width per shown column plus the position column.
    std::vector<std::size_t> width(p.names.size() + 1, 0);
    for (const auto& line : lines)
        for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], code_points(line[c]));
    std::string out = "<Rows: " + summary(p) + ">";
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c) {
            if (c) text += "  ";
            // The last cell is never padded, so no line gets trailing spaces from it.
            text += c + 1 == line.size() ? line[c] : pad(line[c], width[c]);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (!text.empty()) out += "\n" + text;  // the header of a result without columns
    }
    return out;
}

// Works byte by byte. UTF-8 bytes of multi-byte characters are all 0x80 or above and pass through
// unchanged. Quotes are escaped because type names also go into a title attribute.
std::string escape_html(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string preview_html(const Preview& p) {
    std::string out = "<div class=\"kova-rows\"><table><caption>Rows: " + escape_html(summary(p)) + "</caption>";
    out += "<thead><tr><th></th>";
    for (std::size_t c = 0; c < p.names.size(); ++c)
        out += "<th title=\"" + escape_html(p.types[c]) + "\">" + escape_html(p.names[c]) + "<br><small>" +
               escape_html(p.types[c]) + "</small></th>";
    out += "</tr></thead><tbody>";
    for (const auto& [pos, cells] : p.rows) {
        // The gap row repeats the ellipsis in every shown column so the table keeps its shape.
        if (!pos) {
            out += "<tr><th>" + std::string(kEllipsis) + "</th>";
            for (std::size_t c = 0; c < p.names.size(); ++c) out += "<td>" + std::string(kEllipsis) + "</td>";
            out += "</tr>";
            continue;
        }
        out += "<tr><th>" + std::to_string(*pos) + "</th>";
        for (const auto& v : cells) out += "<td>" + escape_html(v) + "</td>";
        out += "</tr>";
    }
    out += "</tbody></table></div>";
    return out;
}

Ref str_of(const std::string& s) {
    // Invalid UTF-8, for instance in a column name, becomes U+FFFD instead of raising.
    return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// cycle is accepted to match IPython's call but is not used.
const Params kReprPrettyParams("Rows._repr_pretty_", {"p", "cycle"});
const Params kReprHtmlParams("Rows._repr_html_", {});

PyObject* rows_repr_pretty(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* arg[2];
        kReprPrettyParams.match(args, nargsf, kwnames, arg);
        Ref text = str_of(preview_text(make_preview(*unbox<RowsPtr>(self))));
        // Passes the preview to the pretty printer's text method and returns that call's result.
        return PyObject_CallMethod(arg[0], "text", "O", text.get());
    });
}

PyObject* rows_repr_html(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kReprHtmlParams.match(args, nargsf, kwnames, nullptr);
        // release hands the new reference of the str to the caller.
        return str_of(preview_html(make_preview(*unbox<RowsPtr>(self)))).release();
    });
}

}  // namespace

PyMethodDef rows_repr_pretty_def() {
    // The "$self, p, cycle" line followed by "--" is CPython's text-signature form, which supplies
    // the method's signature to inspect.
    return fast_method("_repr_pretty_", rows_repr_pretty,
                       "_repr_pretty_($self, p, cycle)\n--\n\n"
                       "A bounded preview for IPython: the row count, the columns with their types and the first "
                       "and last rows, long values cut short");
}

PyMethodDef rows_repr_html_def() {
    return fast_method("_repr_html_", rows_repr_html,
                       "_repr_html_($self)\n--\n\n"
                       "A bounded HTML table for Jupyter: the row count, the columns with their types and the "
                       "first and last rows, long values cut short, every text escaped");
}

}  // namespace kova::py
