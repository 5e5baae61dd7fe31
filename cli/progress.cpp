/*
 * Reports the progress of one file at a time on stderr and adds up totals over several. A file
 * goes through start, then update as data moves, then finish, with print_totals after the last
 * one. start resets the per-file state but leaves the totals alone, so one meter has to serve the
 * whole run. update and finish share the text built by line, and shown_ tells finish whether a
 * progress line has to be erased first.
 */
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace cli {
namespace {

// The monotonic clock keeps elapsed times right when the system time is changed during a run.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string format(const char *fmt, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

std::string clock_text(double seconds) {
    char buf[64];
    auto whole = static_cast<unsigned long long>(seconds);
    // The fraction is cut, not rounded, so it stays below 100: 75.25 gives whole 75 and cents 25,
    // printed as "1:15.25".
    unsigned cents = static_cast<unsigned>((seconds - static_cast<double>(whole)) * 100);
    if (whole >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else if (whole >= 60)
        std::snprintf(buf, sizeof buf, "%llu:%02llu.%02u", whole / 60, whole % 60, cents);
    else
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    return buf;
}

// An estimate of time left: whole seconds, "m:ss" or "h:mm:ss".
std::string left_text(double seconds) {
    char buf[64];
    // Adding 0.5 rounds to the nearest second before the format is chosen, so 59.6 becomes 60 and
    // prints as "1:00".
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    if (whole >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else if (whole >= 60)
        std::snprintf(buf, sizeof buf, "%llu:%02llu", whole / 60, whole % 60);
    else
        std::snprintf(buf, sizeof buf, "%llu s", whole);
    return buf;
}

// "ratio 0.123, 45.6 MB/s, 1.234 s" of `plain` bytes becoming `packed` ones (or back).
std::string rate_text(uint64_t plain, uint64_t packed, double secs) {
    std::string text;
    if (plain > 0)
        text +=
            ", ratio " + format("%.3f", static_cast<double>(packed) / static_cast<double>(plain));
    // Speed counts uncompressed bytes in units of 10^6, unlike the 1024-based sizes; the test
    // avoids dividing by zero.
    if (secs > 0) text += ", " + format("%.1f", static_cast<double>(plain) / secs / 1e6) + " MB/s";
    return text + ", " + clock_text(secs);
}

} // namespace

std::string human_size(uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    unsigned u = 0;
    // Stops at the last unit, so 2048 TiB stays in TiB. 1536 is divided once and prints as "1.50
    // KiB".
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    if (u == 0) return std::to_string(bytes) + " B";
    return format(v < 10 ? "%.2f" : v < 100 ? "%.1f" : "%.0f", v) + " " + units[u];
}

void progress_meter::start(const std::string &name, uint64_t expected_in, bool compressing,
                           bool enabled) {
    name_ = name;
    expected_in_ = expected_in;
    compressing_ = compressing;
    enabled_ = enabled;
    tty_ = enabled && isatty(STDERR_FILENO);
    shown_ = false;
    start_ = now_seconds();
    // The first line is due after a second, so a file finished sooner never draws one.
    next_ = start_ + 1.0;
}

double progress_meter::elapsed() const {
    return now_seconds() - start_;
}

// Time left scales the elapsed time by the input still to come: 25 of 100 bytes in 2 s gives 2 *
// 75 / 25 = 6 s. Requiring in <= expected_in_ keeps the unsigned subtraction from wrapping.
std::string progress_meter::line(uint64_t in, uint64_t out, bool final) const {
    const uint64_t plain = compressing_ ? in : out;
    const uint64_t packed = compressing_ ? out : in;
    const double secs = elapsed();
    std::string text = name_ + ": ";
    if (!final && expected_in_ > 0)
        text += format("%5.1f %%  ",
                       100.0 * static_cast<double>(in) / static_cast<double>(expected_in_));
    text += human_size(in) + " -> " + human_size(out) + rate_text(plain, packed, secs);
    // What is left at the speed so far; only once some input has been read, so that the first
    // estimate is not a wild one.
    if (!final && expected_in_ > 0 && in > 0 && in <= expected_in_)
        text += ", " +
                left_text(secs * static_cast<double>(expected_in_ - in) / static_cast<double>(in)) +
                " left";
    return text;
}

void progress_meter::update(uint64_t in, uint64_t out) {
    if (!tty_) return;
    double t = now_seconds();
    if (t < next_) return;
    // Counted from now, not from the old deadline, so a long stall is not followed by a burst of
    // redraws.
    next_ = t + 1.0;
    std::string text = "\r";
    text += line(in, out, false);
    // Erases to the end of the row, or a shorter line would leave the tail of the previous one.
    text += "\033[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void progress_meter::finish(uint64_t in, uint64_t out, bool ok) {
    if (!enabled_) return;
    // Escape codes go out only if update drew a line, which it does only on a terminal; redirected
    // output stays plain.
    std::string text = shown_ ? "\r\033[K" : "";
    if (ok) {
        text += line(in, out, true) + "\n";
        ++files_;
        total_in_ += in;
        total_out_ += out;
        total_seconds_ += elapsed();
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown_ = false;
}

} // namespace cli

namespace cli {

void progress_meter::print_totals() const {
    // For a single file the summary from finish already holds these figures.
    if (!enabled_ || files_ < 2) return;
    // The direction is the one given to the latest start, so all files counted must share it.
    const uint64_t plain = compressing_ ? total_in_ : total_out_;
    const uint64_t packed = compressing_ ? total_out_ : total_in_;
    const std::string text = std::to_string(files_) + " files: " + human_size(total_in_) + " -> " +
                             human_size(total_out_) + rate_text(plain, packed, total_seconds_) +
                             "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace cli
