#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace cli {
namespace {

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

} // namespace

std::string human_size(uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    unsigned u = 0;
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
    next_ = start_ + 1.0;
}

double progress_meter::elapsed() const {
    return now_seconds() - start_;
}

std::string progress_meter::line(uint64_t in, uint64_t out, bool final) const {
    const uint64_t plain = compressing_ ? in : out;
    const uint64_t packed = compressing_ ? out : in;
    const double secs = elapsed();
    std::string text = name_ + ": ";
    if (!final && expected_in_ > 0)
        text += format("%5.1f %%  ",
                       100.0 * static_cast<double>(in) / static_cast<double>(expected_in_));
    text += human_size(in) + " -> " + human_size(out);
    if (plain > 0)
        text +=
            ", ratio " + format("%.3f", static_cast<double>(packed) / static_cast<double>(plain));
    if (secs > 0) text += ", " + format("%.1f", static_cast<double>(plain) / secs / 1e6) + " MB/s";
    text += ", " + clock_text(secs);
    return text;
}

void progress_meter::update(uint64_t in, uint64_t out) {
    if (!tty_) return;
    double t = now_seconds();
    if (t < next_) return;
    next_ = t + 1.0;
    std::string text = "\r";
    text += line(in, out, false);
    text += "\033[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void progress_meter::finish(uint64_t in, uint64_t out, bool ok) {
    if (!enabled_) return;
    std::string text = shown_ ? "\r\033[K" : "";
    if (ok) text += line(in, out, true) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown_ = false;
}

} // namespace cli
