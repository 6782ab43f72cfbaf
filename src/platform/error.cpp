/*
 * Implements the text forms of errors: kind names, the one-line chain, and the multi-line report
 * that lists each cause below the message, numbered when there are several.
 */
#include "platform/error.hpp"

#include <vector>

namespace quill {

namespace {

// Further lines of a multi-line cause line up under its first character.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other: return "other";
        case ErrorKind::Closed: return "closed";
        case ErrorKind::Reset: return "reset";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::Truncated: return "truncated";
        case ErrorKind::Malformed: return "malformed";
        case ErrorKind::TooLarge: return "too large";
        case ErrorKind::Refused: return "refused";
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::Http: return "http";
        case ErrorKind::Io: return "io";
        case ErrorKind::Usage: return "usage";
    }
    // Reached only for a value outside the listed enumerators.
    return "other";
}

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

std::string format_error_report(const Error& error) {
    std::string out = error.message();
    std::vector<const Error*> causes;
    for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    // A single cause is indented four spaces and not numbered.
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, causes[0]->message(), 4);
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        // Each index is right-aligned in five columns and followed by ": ", so continuation lines
        // indent 7 to sit under the message; an index of 100000 or more is wider, e.g. 123456 adds
        // one column for an indent of 8.
        out += fmt::format("\n{:>5}: ", i);
        std::size_t indent = 7 + (i >= 100000 ? std::to_string(i).size() - 5 : 0);
        append_indented(out, causes[i]->message(), indent);
    }
    return out;
}

}  // namespace quill
