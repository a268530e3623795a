#include "kova/wire/error_report.hpp"

#include <cstring>

namespace kova::wire {

SourceLoc SourceLoc::from(const SourceLocation& loc) noexcept {
    // Report paths from the source root ("kova/wire/frame.cpp"), not as compiled.
    const char* file = loc.file_name();
    if (const char* p = std::strstr(file, "src/kova/")) file = p + 4;
    return SourceLoc{file, loc.line(), loc.column()};
}

IoError IoError::early_eof() { return IoError{IoErrorKind::UnexpectedEof, "early eof", {}}; }
IoError IoError::unexpected_eof() { return IoError{IoErrorKind::UnexpectedEof, "unexpected end of file", {}}; }
IoError IoError::idle_timeout() { return IoError{IoErrorKind::TimedOut, "idle timeout", {}}; }
IoError IoError::from_code(const std::error_code& ec) {
    IoErrorKind kind = IoErrorKind::Other;
    if (ec == std::errc::timed_out) kind = IoErrorKind::TimedOut;
    return IoError{kind, ec.message(), {}};
}
IoError IoError::other(std::string message) { return IoError{IoErrorKind::Other, std::move(message), {}}; }

ErrorReport ErrorReport::from_io(IoError err, SourceLocation loc) {
    ErrorReport r;
    std::vector<std::string> causes = std::move(err.causes);
    err.causes.clear();
    r.frames_.push_back(make_frame(std::move(err), loc));
    for (auto& cause : causes) {
        r.frames_.push_back(ErrorFrame{
            std::make_shared<const ContextHolder<IoError>>(IoError{IoErrorKind::Other, std::move(cause), {}}),
            std::nullopt});
    }
    return r;
}

std::string ErrorReport::text() const {
    if (frames_.size() == 1) return frames_.front().text();
    return frames_.front().text() + " - " + frames_.back().text();
}

std::string ErrorReport::listing() const {
    std::string out;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (i) out += '\n';
        out += std::to_string(i);
        out += ": ";
        out += frames_[i].text();
        if (const auto& loc = frames_[i].location) {
            out += ", at ";
            out += loc->file;
            out += ':';
            out += std::to_string(loc->line);
            out += ':';
            out += std::to_string(loc->column);
        }
    }
    return out;
}

}  // namespace kova::wire
