// A small writer of indented JSON for --list --json: objects, arrays, strings, integers as JSON
// numbers, ratios and null. Commas and indentation are its business; the caller opens and
// closes what it writes, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class json_writer {
  public:
    // Values inside an object take a key; values inside an array (or at the top) take none.
    void begin_object(const char *key = nullptr);
    void end_object();
    void begin_array(const char *key = nullptr);
    void end_array();
    void number(const char *key, uint64_t value);
    void string(const char *key, const std::string &value);
    void boolean(const char *key, bool value);
    void null(const char *key);
    // numerator / denominator with three decimals, or null when the denominator is 0.
    void ratio(const char *key, uint64_t numerator, uint64_t denominator);

    // The document so far, with a final newline once everything opened is closed.
    const std::string &text() const { return out_; }

  private:
    void value_prefix(const char *key);
    void close(char bracket);

    std::string out_;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> has_member_;
};

// s as a JSON string literal with its quotes. Bytes that are not UTF-8 (file names may hold
// any) are written as the code points U+0080 to U+00FF, so that the document stays valid.
std::string json_quote(const std::string &s);

} // namespace cli
