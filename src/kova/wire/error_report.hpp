#pragma once
// ErrorReport: a stack of error contexts. The layer that meets a failure creates
// the report; every layer above attaches its own context in front. Frame 0 is the
// outermost context, the last frame the deepest cause.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kova::wire {

// The caller's position in the source. std::source_location where the
// compiler provides it; the same builtins underneath otherwise (clang before 15).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                            std::uint32_t column = __builtin_COLUMN()) noexcept {
        SourceLocation loc;
        loc.file_ = file;
        loc.line_ = line;
        loc.column_ = column;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint32_t line() const noexcept { return line_; }
    constexpr std::uint32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
};
#endif

// Where a context was attached.
struct SourceLoc {
    const char* file;  // path relative to the source root
    std::uint32_t line;
    std::uint32_t column;

    static SourceLoc from(const SourceLocation& loc) noexcept;
};

// Type-erased context. A context type C is any copyable value type with
// `std::string text() const`.
class ErrorContext {
public:
    virtual ~ErrorContext() = default;
    virtual std::string text() const = 0;
    virtual const std::type_info& type() const noexcept = 0;
    virtual const void* get() const noexcept = 0;
};

template <class C>
class ContextHolder final : public ErrorContext {
public:
    explicit ContextHolder(C value) : value_(std::move(value)) {}
    std::string text() const override { return value_.text(); }
    const std::type_info& type() const noexcept override { return typeid(C); }
    const void* get() const noexcept override { return &value_; }

private:
    C value_;
};

struct ErrorFrame {
    std::shared_ptr<const ErrorContext> context;
    std::optional<SourceLoc> location;

    std::string text() const { return context->text(); }
};

// I/O errors, as the frame layer and the session meet them.
enum class IoErrorKind : std::uint8_t { UnexpectedEof, TimedOut, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;              // the error's own text
    std::vector<std::string> causes;  // texts of the chain of causes, outermost first

    std::string text() const { return message; }

    // End of stream while reading a run of bytes: "early eof".
    static IoError early_eof();
    // End of stream while reading a fixed-width integer: "unexpected end of file".
    static IoError unexpected_eof();
    // Nothing received for the connection's idle duration: "idle timeout".
    static IoError idle_timeout();
    static IoError from_code(const std::error_code& ec);
    static IoError other(std::string message);
};

class ErrorReport {
public:
    // A report of one frame holding `context`.
    template <class C>
    static ErrorReport create(C context, SourceLocation loc = SourceLocation::current()) {
        ErrorReport r;
        r.frames_.push_back(make_frame(std::move(context), loc));
        return r;
    }

    // A frame for the I/O error itself (with location), then one frame per cause
    // (text only, no location).
    static ErrorReport from_io(IoError err, SourceLocation loc = SourceLocation::current());

    // Inserts a new outermost frame.
    template <class C>
    ErrorReport& attach(C context, SourceLocation loc = SourceLocation::current()) & {
        frames_.insert(frames_.begin(), make_frame(std::move(context), loc));
        return *this;
    }
    // By value, so `auto&& r = make().attach(x)` cannot dangle.
    template <class C>
    ErrorReport attach(C context, SourceLocation loc = SourceLocation::current()) && {
        frames_.insert(frames_.begin(), make_frame(std::move(context), loc));
        return std::move(*this);
    }

    // The outermost context viewed as C, or null when it is of another type.
    template <class C>
    const C* current_if() const noexcept {
        const ErrorContext& c = *frames_.front().context;
        return c.type() == typeid(C) ? static_cast<const C*>(c.get()) : nullptr;
    }
    // The outermost context as C; callers use it only where they know the type.
    template <class C>
    const C& current_as() const {
        if (const C* c = current_if<C>()) return *c;
        throw std::logic_error("error type must match");
    }

    // One frame: its text. More: frame 0, " - ", the last frame.
    std::string text() const;
    // "i: text[, at file:line:col]" per frame, separated by newlines.
    std::string listing() const;

    const std::vector<ErrorFrame>& frames() const noexcept { return frames_; }

private:
    ErrorReport() = default;

    template <class C>
    static ErrorFrame make_frame(C context, const SourceLocation& loc) {
        return ErrorFrame{std::make_shared<const ContextHolder<C>>(std::move(context)), SourceLoc::from(loc)};
    }

    std::vector<ErrorFrame> frames_;  // never empty
};

}  // namespace kova::wire
