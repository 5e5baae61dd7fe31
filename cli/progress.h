// The -v progress line (refreshed about once a second while stderr is a terminal; with the
// share done and the time left when the input size is known), the summary line after each file
// and the totals line after several.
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
    // Clears the progress line; prints the summary when `ok`, and counts the file in the totals.
    void finish(uint64_t in, uint64_t out, bool ok);
    // With -v after several files: one line with the files done, their sizes, ratio and time.
    void print_totals() const;

  private:
    std::string line(uint64_t in, uint64_t out, bool final) const;
    double elapsed() const;

    // Files finished well, and their bytes and seconds.
    uint64_t files_ = 0;
    uint64_t total_in_ = 0;
    uint64_t total_out_ = 0;
    double total_seconds_ = 0;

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
