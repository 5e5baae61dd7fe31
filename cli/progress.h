// The -v progress line (refreshed about once a second while stderr is a terminal) and the
// summary line after each file.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

class progress_meter {
  public:
    // `expected_in` is the input size when known, else 0. `compressing` decides which side is
    // the uncompressed one for ratio and speed.
    void start(const std::string &name, uint64_t expected_in, bool compressing, bool enabled);
    // Cheap enough to call after every read and write: it looks at the clock only.
    void update(uint64_t in, uint64_t out);
    // Clears the progress line; prints the summary when `ok`.
    void finish(uint64_t in, uint64_t out, bool ok);

  private:
    std::string line(uint64_t in, uint64_t out, bool final) const;
    double elapsed() const;

    std::string name_;
    uint64_t expected_in_ = 0;
    bool compressing_ = true;
    bool enabled_ = false;
    bool tty_ = false;
    bool shown_ = false;
    double start_ = 0;
    double next_ = 0;
};

// "1.5 MiB", "312 KiB", "17 B".
std::string human_size(uint64_t bytes);

} // namespace cli
