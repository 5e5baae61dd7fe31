/*
 * Builds a JSON document in a single string, one value at a time. Each value passes through
 * value_prefix, which adds the comma, line break, indentation and key, and the stack in
 * has_member_ tells it the depth and whether a comma is due. Opening an object or array pushes an
 * entry, and close pops it, so each begin needs its matching end. Strings and keys go through
 * json_quote.
 */
#include "json_writer.h"

#include <cstdio>

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8_length(const std::string &s, size_t i) {
    // The lead byte gives the length, the smallest code point allowed for that length and the
    // first bits. C3 A9 gives n = 2 and cp = 3, then 3 << 6 | 0x29 = 0xE9, which is at least 0x80
    // and so valid.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    size_t n = 0;
    uint32_t min = 0, cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

} // namespace

std::string json_quote(const std::string &s) {
    std::string q = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char buf[8];
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\t') {
            q += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            q += buf;
        } else if (c >= 0x80) {
            const size_t n = utf8_length(s, i);
            if (n == 0) {
                // Only this one byte is escaped; the next is judged afresh, so a broken sequence
                // never swallows the text after it. The escape takes 6 characters and a NUL, which
                // fit in buf.
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                q += buf;
            } else {
                q.append(s, i, n);
                i += n;
                continue;
            }
        } else {
            q += static_cast<char>(c);
        }
        ++i;
    }
    return q + "\"";
}

void json_writer::value_prefix(const char *key) {
    // The flag belongs to the enclosing level, so this must run before begin_object or begin_array
    // pushes its own entry.
    if (!has_member_.empty()) {
        if (has_member_.back()) out_ += ',';
        has_member_.back() = true;
        out_ += '\n';
        out_.append(2 * has_member_.size(), ' ');
    }
    if (key != nullptr) out_ += json_quote(key) + ": ";
}

void json_writer::close(char bracket) {
    // Needs an open level, as back() on an empty vector is undefined. An empty object or array
    // closes on the same line, as {} or [].
    const bool had_members = has_member_.back();
    has_member_.pop_back();
    if (had_members) {
        out_ += '\n';
        out_.append(2 * has_member_.size(), ' ');
    }
    out_ += bracket;
    if (has_member_.empty()) out_ += '\n';
}

void json_writer::begin_object(const char *key) {
    value_prefix(key);
    out_ += '{';
    has_member_.push_back(false);
}

void json_writer::end_object() {
    close('}');
}

void json_writer::begin_array(const char *key) {
    value_prefix(key);
    out_ += '[';
    has_member_.push_back(false);
}

void json_writer::end_array() {
    close(']');
}

void json_writer::number(const char *key, uint64_t value) {
    value_prefix(key);
    out_ += std::to_string(value);
}

void json_writer::string(const char *key, const std::string &value) {
    value_prefix(key);
    out_ += json_quote(value);
}

void json_writer::boolean(const char *key, bool value) {
    value_prefix(key);
    out_ += value ? "true" : "false";
}

void json_writer::null(const char *key) {
    value_prefix(key);
    out_ += "null";
}

void json_writer::ratio(const char *key, uint64_t numerator, uint64_t denominator) {
    if (denominator == 0) {
        null(key);
        return;
    }
    value_prefix(key);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f",
                  static_cast<double>(numerator) / static_cast<double>(denominator));
    out_ += buf;
}

} // namespace cli
