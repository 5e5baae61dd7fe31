// vuro --list. Everything shown comes from the file's Index (read backwards with the library's
// file-information decoder), its Stream Flags and, with -v, each Block's header and check field,
// read by position: listing a large file reads a few KiB, however big it is.
#include "list.h"

#include "file_index.h"
#include "messages.h"
#include "progress.h"

#include <vuro.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace cli {
namespace {

constexpr uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t lzip_magic[4] = {'L', 'Z', 'I', 'P'};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const char *check_name(uint32_t check) {
    static const char *const names[VURO_CHECK_ID_MAX + 1] = {
        "None",     "CRC32",    "Check-2",  "Check-3", "CRC64",   "Check-5",
        "Check-6",  "Check-7",  "Check-8",  "Check-9", "SHA-256", "Check-11",
        "Check-12", "Check-13", "Check-14", "Check-15"};
    return check <= VURO_CHECK_ID_MAX ? names[check] : "Unknown";
}

// The checks of a mask of check ids, such as "CRC32,SHA-256".
std::string checks_text(uint32_t mask) {
    std::string text;
    for (uint32_t id = 0; id <= VURO_CHECK_ID_MAX; ++id) {
        if ((mask & (1u << id)) == 0) continue;
        if (!text.empty()) text += ',';
        text += check_name(id);
    }
    return text.empty() ? "-" : text;
}

// Compressed size over uncompressed size, or "---" when nothing is compressed.
std::string ratio_text(uint64_t compressed, uint64_t uncompressed) {
    if (uncompressed == 0) return "---";
    return format("%.3f", static_cast<double>(compressed) / static_cast<double>(uncompressed));
}

// The chain as the library prints it for a decoder, such as "x86 lzma2:dict=8MiB".
std::string chain_text(const vuro_filter *filters) {
    char *str = nullptr;
    if (vuro_str_from_filters(&str, filters, VURO_STR_DECODER, nullptr) != VURO_OK)
        return "(unknown filter)";
    std::string text = str;
    std::free(str);
    return text;
}

// What -v shows of one Block beyond the Index: its check value and its filter chain, both read
// from the file. Dashes when the bytes cannot be read or decoded.
struct block_details {
    std::string check_value = "-";
    std::string filters = "-";
    uint32_t header_size = 0;
};

block_details read_block_details(int fd, const vuro_index_iter &it) {
    block_details d;
    const vuro_check check = it.stream.flags->check;
    const uint32_t check_size = vuro_check_size(check);
    if (check_size > 0 && check_size <= VURO_CHECK_SIZE_MAX && it.block.total_size >= check_size) {
        // Block Padding comes before the Check field, which ends the Block.
        uint8_t value[VURO_CHECK_SIZE_MAX];
        if (read_at(fd, it.block.compressed_file_offset + it.block.total_size - check_size, value,
                    check_size)) {
            d.check_value.clear();
            for (uint32_t i = 0; i < check_size; ++i)
                d.check_value += format("%02x", value[i]);
        }
    }
    uint8_t header[VURO_BLOCK_HEADER_SIZE_MAX];
    if (!read_at(fd, it.block.compressed_file_offset, header, 1) || header[0] == 0x00) return d;
    vuro_block block{};
    block.version = 1;
    block.check = check;
    block.header_size = vuro_block_header_size_decode(header[0]);
    if (!read_at(fd, it.block.compressed_file_offset + 1, header + 1, block.header_size - 1))
        return d;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    block.filters = filters;
    if (vuro_block_header_decode(&block, nullptr, header) != VURO_OK) return d;
    d.header_size = block.header_size;
    d.filters = chain_text(filters);
    vuro_filters_free(filters, nullptr);
    return d;
}

struct totals {
    uint64_t files = 0, streams = 0, blocks = 0, compressed = 0, uncompressed = 0;
    uint32_t checks = 0;
};

const char *const summary_heading =
    "Streams  Blocks   Compressed  Uncompressed  Ratio  Check      Name";

void print_summary_line(uint64_t streams, uint64_t blocks, uint64_t compressed,
                        uint64_t uncompressed, uint32_t checks, const std::string &name) {
    std::printf("%7" PRIu64 " %7" PRIu64 " %12s %13s  %5s  %-10s %s\n", streams, blocks,
                human_size(compressed).c_str(), human_size(uncompressed).c_str(),
                ratio_text(compressed, uncompressed).c_str(), checks_text(checks).c_str(),
                name.c_str());
}

void print_details(int fd, const vuro_index *index, uint64_t file_size) {
    std::printf("  Streams:           %" PRIu64 "\n", vuro_index_stream_count(index));
    std::printf("  Blocks:            %" PRIu64 "\n", vuro_index_block_count(index));
    std::printf("  Compressed size:   %s (%" PRIu64 " B)\n", human_size(file_size).c_str(),
                file_size);
    const uint64_t plain = vuro_index_uncompressed_size(index);
    std::printf("  Uncompressed size: %s (%" PRIu64 " B)\n", human_size(plain).c_str(), plain);
    std::printf("  Ratio:             %s\n", ratio_text(file_size, plain).c_str());
    std::printf("  Check:             %s\n", checks_text(vuro_index_checks(index)).c_str());

    vuro_index_iter it;
    vuro_index_iter_init(&it, index);
    uint64_t padding = 0;
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM))
        padding += it.stream.padding;
    std::printf("  Stream Padding:    %" PRIu64 " B\n", padding);

    std::printf("  Streams:\n    %6s %7s %14s %14s %14s %14s  %5s  %-8s %7s\n", "Stream", "Blocks",
                "CompOffset", "UncompOffset", "CompSize", "UncompSize", "Ratio", "Check",
                "Padding");
    vuro_index_iter_rewind(&it);
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM))
        std::printf("    %6" PRIu64 " %7" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64
                    " %14" PRIu64 "  %5s  %-8s %7" PRIu64 "\n",
                    it.stream.number, it.stream.block_count, it.stream.compressed_offset,
                    it.stream.uncompressed_offset, it.stream.compressed_size,
                    it.stream.uncompressed_size,
                    ratio_text(it.stream.compressed_size, it.stream.uncompressed_size).c_str(),
                    check_name(it.stream.flags->check), it.stream.padding);

    if (vuro_index_block_count(index) == 0) return;
    std::printf("  Blocks:\n    %6s %7s %14s %14s %14s %14s  %5s  %6s  %-16s %s\n", "Stream",
                "Block", "CompOffset", "UncompOffset", "TotalSize", "UncompSize", "Ratio", "Header",
                "CheckValue", "Filters");
    vuro_index_iter_rewind(&it);
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK)) {
        const block_details d = read_block_details(fd, it);
        std::printf("    %6" PRIu64 " %7" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64
                    " %14" PRIu64 "  %5s  %6s  %-16s %s\n",
                    it.stream.number, it.block.number_in_file, it.block.compressed_file_offset,
                    it.block.uncompressed_file_offset, it.block.total_size,
                    it.block.uncompressed_size,
                    ratio_text(it.block.total_size, it.block.uncompressed_size).c_str(),
                    d.header_size == 0 ? "-" : std::to_string(d.header_size).c_str(),
                    d.check_value.c_str(), d.filters.c_str());
    }
}

// What the header of a .lzma file tells without decoding: the uncompressed size (when the
// writer stored it) and the dictionary size.
void list_lzma(const uint8_t *head, size_t got, uint64_t file_size, const std::string &shown) {
    if (got < 13) {
        error(shown, "not in a supported format");
        return;
    }
    uint64_t plain = 0;
    for (int i = 0; i < 8; ++i)
        plain |= uint64_t(head[5 + i]) << (8 * i);
    const uint32_t dict = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 |
                          uint32_t(head[4]) << 24;
    std::printf("%s: .lzma file of %s; dictionary %s; uncompressed size %s. Only .xz files are "
                "listed in full.\n",
                shown.c_str(), human_size(file_size).c_str(), human_size(dict).c_str(),
                plain == UINT64_MAX ? "not stored" : human_size(plain).c_str());
}

// lzip members end with a trailer that gives the member's data and member sizes, so the file
// can be walked backwards without decoding. False when the trailers do not add up.
bool list_lzip(int fd, uint64_t file_size, const std::string &shown) {
    uint64_t pos = file_size, members = 0, plain = 0;
    while (pos > 0) {
        uint8_t trailer[20];
        if (pos < 26 || !read_at(fd, pos - 20, trailer, 20)) return false;
        uint64_t data_size = 0, member_size = 0;
        for (int i = 0; i < 8; ++i) {
            data_size |= uint64_t(trailer[4 + i]) << (8 * i);
            member_size |= uint64_t(trailer[12 + i]) << (8 * i);
        }
        uint8_t magic[4];
        if (member_size < 26 || member_size > pos || !read_at(fd, pos - member_size, magic, 4) ||
            std::memcmp(magic, lzip_magic, 4) != 0)
            return false;
        if (plain > UINT64_MAX - data_size) return false;
        plain += data_size;
        ++members;
        pos -= member_size;
    }
    std::printf("%s: lzip file of %s; %" PRIu64 " member%s; uncompressed %s; ratio %s; check "
                "CRC32. Only .xz files are listed in full.\n",
                shown.c_str(), human_size(file_size).c_str(), members, members == 1 ? "" : "s",
                human_size(plain).c_str(), ratio_text(file_size, plain).c_str());
    return true;
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void list_one(const std::string &file, const cli_options &opts, bool verbose, totals &sum,
              bool &heading_shown) {
    const std::string shown = display_name(file);
    int fd = -1;
    uint64_t size = 0;
    if (!open_seekable(file, shown, "listing", fd, size)) return;

    uint8_t head[13] = {};
    const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof head, size));
    if (!read_at(fd, 0, head, got)) {
        error(shown, std::string("read error: ") + std::strerror(errno));
        close(fd);
        return;
    }
    if (got >= 6 && std::memcmp(head, xz_magic, 6) == 0) {
        vuro_index *index = read_xz_index(fd, size, opts.memlimit, shown);
        if (index != nullptr) {
            const uint64_t streams = vuro_index_stream_count(index);
            const uint64_t blocks = vuro_index_block_count(index);
            const uint64_t plain = vuro_index_uncompressed_size(index);
            const uint32_t checks = vuro_index_checks(index);
            if (verbose) {
                std::printf("%s\n", shown.c_str());
                print_details(fd, index, size);
            } else {
                if (!heading_shown) std::printf("%s\n", summary_heading);
                heading_shown = true;
                print_summary_line(streams, blocks, size, plain, checks, shown);
            }
            ++sum.files;
            sum.streams += streams;
            sum.blocks += blocks;
            sum.compressed += size;
            sum.uncompressed += plain;
            sum.checks |= checks;
            vuro_index_end(index, nullptr);
        }
    } else if (got >= 4 && std::memcmp(head, lzip_magic, 4) == 0) {
        if (!list_lzip(fd, size, shown))
            error(shown, "cannot list this lzip file: its member trailers are damaged");
    } else if (got == 13 && head[0] < 225 &&
               (opts.format == file_format::lzma || ends_with(file, ".lzma"))) {
        // .lzma has no magic bytes: only a name or --format=lzma says that it is one.
        list_lzma(head, got, size, shown);
    } else {
        error(shown, "not in a supported format; --list shows .xz files");
    }
    close(fd);
}

} // namespace

void list_files(const cli_options &opts) {
    const bool verbose = get_verbosity() >= V_VERBOSE;
    totals sum;
    bool heading_shown = false;
    for (const std::string &file : opts.files)
        list_one(file, opts, verbose, sum, heading_shown);
    if (opts.files.size() < 2 || sum.files == 0) return;
    if (verbose) {
        std::printf("Totals:\n  Files:             %" PRIu64 "\n", sum.files);
        std::printf("  Streams:           %" PRIu64 "\n  Blocks:            %" PRIu64 "\n",
                    sum.streams, sum.blocks);
        std::printf("  Compressed size:   %s (%" PRIu64 " B)\n", human_size(sum.compressed).c_str(),
                    sum.compressed);
        std::printf("  Uncompressed size: %s (%" PRIu64 " B)\n",
                    human_size(sum.uncompressed).c_str(), sum.uncompressed);
        std::printf("  Ratio:             %s\n",
                    ratio_text(sum.compressed, sum.uncompressed).c_str());
        std::printf("  Check:             %s\n", checks_text(sum.checks).c_str());
        return;
    }
    std::printf("-------------------------------------------------------------------------\n");
    print_summary_line(sum.streams, sum.blocks, sum.compressed, sum.uncompressed, sum.checks,
                       std::to_string(sum.files) + " files");
}

} // namespace cli
