// vuro --list. Everything shown comes from the file's Index (read backwards with the library's
// file-information decoder), its Stream Flags and, with -v, each Block's header and check field,
// read by position: listing a large file reads a few KiB, however big it is. lzip files are
// walked backwards through their member trailers; .lzma files show what their header holds.
// What a file holds is gathered first, then shown as tables or as one JSON document.
#include "list.h"

#include "codec.h"
#include "file_index.h"
#include "json_writer.h"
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
#include <functional>
#include <string>
#include <vector>

namespace cli {
namespace {

constexpr uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// Compared with the start of the file in gather and with the start of each member in gather_lzip.
constexpr uint8_t lzip_magic[4] = {'L', 'Z', 'I', 'P'};

// The first release of vuro, which reads every format, filter and check a file can use. A
// release that adds one names itself here for the files that need it.
constexpr const char *first_reader = "5.8.4";

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not take it in this place on a definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    // Longer results are cut to 255 characters, so this is for numbers and other short pieces, not
    // for file names or filter chains.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const char *check_name(uint32_t check) {
    // Indexed by check id. Ids without a known algorithm get a numbered name, and the range test
    // below keeps larger values out of the table.
    static const char *const names[VURO_CHECK_ID_MAX + 1] = {
        "None",     "CRC32",    "Check-2",  "Check-3", "CRC64",   "Check-5",
        "Check-6",  "Check-7",  "Check-8",  "Check-9", "SHA-256", "Check-11",
        "Check-12", "Check-13", "Check-14", "Check-15"};
    return check <= VURO_CHECK_ID_MAX ? names[check] : "Unknown";
}

// The checks of a mask of check ids, such as "CRC32,SHA-256".
std::string checks_text(uint32_t mask) {
    std::string text;
    // Goes through the ids in rising order, so the text does not depend on the order in which
    // checks were found. The mask 0x402 has bits 1 and 10 set and gives "CRC32,SHA-256"; bit 0
    // gives "None", while an empty mask gives "-".
    for (uint32_t id = 0; id <= VURO_CHECK_ID_MAX; ++id) {
        if ((mask & (1u << id)) == 0) continue;
        if (!text.empty()) text += ',';
        text += check_name(id);
    }
    return text.empty() ? "-" : text;
}

// Compressed size over uncompressed size, or "---" when nothing is compressed.
std::string ratio_text(uint64_t compressed, uint64_t uncompressed) {
    // Avoids dividing by zero. Otherwise 250 bytes made from 1000 give "0.250", and data that grew
    // gives a figure above 1.
    if (uncompressed == 0) return "---";
    return format("%.3f", static_cast<double>(compressed) / static_cast<double>(uncompressed));
}

// The chain as the library prints it for a decoder, such as "x86 lzma2:dict=8MiB".
std::string chain_text(const vuro_filter *filters) {
    char *str = nullptr;
    if (vuro_str_from_filters(&str, filters, VURO_STR_DECODER, nullptr) != VURO_OK)
        return "(unknown filter)";
    // Copied because the library's string is allocated with malloc and is freed on the next line.
    std::string text = str;
    std::free(str);
    return text;
}

// Memory to decode raw LZMA1 data with this dictionary, as for .lzma files and lzip members.
uint64_t lzma1_memory(uint32_t dict_size) {
    // The result depends on dict_size alone, since lc=3, lp=0 and pb=2 are fixed here. Nothing is
    // decoded; the library only computes the figure from the chain.
    vuro_options_lzma lzma{};
    lzma.dict_size = dict_size;
    lzma.lc = 3;
    lzma.pb = 2;
    const vuro_filter chain[2] = {{VURO_FILTER_LZMA1, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    return vuro_raw_decoder_memusage(chain);
}

// ---- What a file holds ---------------------------------------------------------------------

// One Block: the Index's figures and, read from the file with -v, its header and check field.
struct block_row {
    // number counts through the whole file, number_in_stream starts again in each Stream.
    uint64_t stream = 0, number = 0, number_in_stream = 0;
    uint64_t compressed_offset = 0, uncompressed_offset = 0;
    // total_size covers the whole Block with its padding, while unpadded_size leaves the Block
    // Padding out.
    uint64_t total_size = 0, unpadded_size = 0, uncompressed_size = 0;
    uint32_t check_size = 0;
    bool header_read = false; // false: the fields below are unknown
    uint32_t header_size = 0;
    bool stores_compressed_size = false, stores_uncompressed_size = false;
    uint64_t memory = 0; // of the filter chain
    std::string filters;
    std::string check_value; // hex; empty when there is none or it cannot be read

    // A Block whose header could not be read counts as not storing its sizes, so it is kept out of
    // the threaded memory estimate.
    bool stores_sizes() const {
        return header_read && stores_compressed_size && stores_uncompressed_size;
    }
    // What the threaded decoder holds for this Block on a worker: its input and output buffers
    // beside the filter chain.
    uint64_t threaded_memory() const {
        // The input buffer holds what follows the header, hence the subtraction. With total_size
        // 1000, header_size 20, uncompressed_size 4000 and memory 100000 the result is 980 + 4000
        // + 64 + 100000 = 105044. It means something only once the header has been read, which
        // estimate_memory ensures by asking stores_sizes first.
        return total_size - header_size + uncompressed_size + 64 + memory;
    }
};

// One Stream, copied from the index iterator so that it outlives the index. check is a single
// check id here, not a mask as in file_listing.
struct stream_row {
    uint64_t number = 0, blocks = 0, compressed_offset = 0, uncompressed_offset = 0;
    uint64_t compressed_size = 0, uncompressed_size = 0, padding = 0;
    uint32_t check = 0;
};

// One lzip member. offset is counted from the start of the file, and number is filled in only when
// gather_lzip puts the members in file order.
struct member_row {
    uint64_t number = 0, offset = 0, member_size = 0, uncompressed_size = 0;
    uint32_t dict_size = 0;
    uint32_t crc32 = 0;
};

// What one file holds, whatever its format. The gather functions fill it and the table and JSON
// functions only read it; format says which group of fields has meaning, and the others keep their
// defaults.
struct file_listing {
    std::string name;
    const char *format = "xz";
    uint64_t compressed_size = 0;
    // Only gather_lzma clears this; uncompressed_size is then 0 and must not be shown as a real
    // size.
    bool uncompressed_known = true;
    uint64_t uncompressed_size = 0;
    uint32_t checks = 0; // mask of check ids
    // .xz
    uint64_t streams = 0, blocks = 0, padding = 0;
    std::vector<stream_row> stream_rows;
    std::vector<block_row> block_rows; // with -v only
    // lzip (members) and .lzma (one header)
    uint64_t members = 0;
    uint32_t dict_size = 0; // the largest
    std::vector<member_row> member_rows;
    uint8_t lzma_properties = 0;
    // With -v: memory to decompress on one thread, and with `threads` threads.
    uint64_t memory_one_thread = 0;
    // Stays 1 for lzip and .lzma, so memory_text leaves out the figure for several threads.
    uint32_t threads = 1;
    uint64_t memory_threads = 0;
    const char *reader_version = first_reader;

    bool all_sizes_stored() const {
        // True for an empty list, so an .xz file without Blocks counts as storing all its sizes.
        // The rows exist only when details were gathered, so the answer is of use only then.
        return std::all_of(block_rows.begin(), block_rows.end(),
                           [](const block_row &b) { return b.stores_sizes(); });
    }
};

// Reads a Block's check field and header. Leaves the row's header fields unknown when the bytes
// cannot be read or decoded.
void read_block_details(int fd, block_row &row, vuro_check check) {
    // The check field and the header are read independently: failing to read the one does not keep
    // the other from being shown.
    const uint32_t check_size = row.check_size;
    // The size tests keep the read within value and stop the offset from falling before the start
    // of the Block.
    if (check_size > 0 && check_size <= VURO_CHECK_SIZE_MAX && row.total_size >= check_size) {
        // Block Padding comes before the Check field, which ends the Block.
        uint8_t value[VURO_CHECK_SIZE_MAX];
        // A Block at offset 1000 with total_size 200 and an 8-byte check has that check at 1192.
        // The bytes are shown in file order, two hex digits each.
        if (read_at(fd, row.compressed_offset + row.total_size - check_size, value, check_size))
            for (uint32_t i = 0; i < check_size; ++i)
                row.check_value += format("%02x", value[i]);
    }
    uint8_t header[VURO_BLOCK_HEADER_SIZE_MAX];
    // The first byte codes the header's length, so it has to be read alone before the rest. In .xz
    // a zero there marks the Index, not a Block.
    if (!read_at(fd, row.compressed_offset, header, 1) || header[0] == 0x00) return;
    vuro_block block{};
    block.version = 1;
    block.check = check;
    // The .xz format counts in units of four bytes: 0x02 means (2 + 1) * 4 = 12 bytes, of which 11
    // are still to be read.
    block.header_size = vuro_block_header_size_decode(header[0]);
    if (!read_at(fd, row.compressed_offset + 1, header + 1, block.header_size - 1)) return;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    // The decoder writes the filter chain into this array, so it must be attached before the call.
    // After success the options records in it are ours to free.
    block.filters = filters;
    if (vuro_block_header_decode(&block, nullptr, header) != VURO_OK) return;
    // Set only after the whole header has decoded, since the printing code relies on it before
    // using any of the fields below.
    row.header_read = true;
    row.header_size = block.header_size;
    row.stores_compressed_size = block.compressed_size != VURO_VLI_UNKNOWN;
    row.stores_uncompressed_size = block.uncompressed_size != VURO_VLI_UNKNOWN;
    row.memory = vuro_raw_decoder_memusage(filters);
    // UINT64_MAX is no usable figure: it would win every maximum in estimate_memory and wrap the
    // sum in threaded_memory. Zero keeps the Block from affecting the estimate through its chain.
    if (row.memory == UINT64_MAX) row.memory = 0;
    row.filters = chain_text(filters);
    // Has to come after the memory figure and chain_text, which both still read the options.
    vuro_filters_free(filters, nullptr);
}

// Memory to decode with one thread (the largest filter chain) and with `threads` workers: the
// largest Blocks' buffers and chains at once, within the limit the command gives parallel
// decoding. Blocks without sizes in their headers are decoded alone on the caller's thread, so
// they never need more than one thread does.
void estimate_memory(file_listing &f, const cli_options &opts) {
    // With two threads and Blocks needing 100, 70 and 40, the sum is 170. A limit of 150 lowers it
    // to 150, and if the largest chain alone needs 160 the result is 160, because a single
    // thread's need is the floor.
    std::vector<uint64_t> per_block;
    for (const block_row &b : f.block_rows) {
        f.memory_one_thread = std::max(f.memory_one_thread, b.memory);
        if (b.stores_sizes()) per_block.push_back(b.threaded_memory());
    }
    f.threads = decoder_threads(opts);
    // Largest first, so that the first f.threads entries are the worst set of Blocks that can be
    // in work together.
    std::sort(per_block.begin(), per_block.end(), std::greater<uint64_t>());
    uint64_t sum = 0;
    for (size_t i = 0; i < per_block.size() && i < f.threads; ++i)
        sum += per_block[i];
    sum = std::min(sum, threading_memlimit(opts));
    // Applied after the limit on purpose: the limit restrains parallel decoding, but the largest
    // chain has to fit in any case.
    f.memory_threads = std::max(sum, f.memory_one_thread);
}

bool gather_xz(int fd, const std::string &shown, const cli_options &opts, bool details,
               file_listing &f) {
    // The index is owned by this function and freed before the successful return. read_xz_index is
    // given the shown name because gather prints no message of its own when this fails.
    vuro_index *index = read_xz_index(fd, f.compressed_size, opts.memlimit, shown);
    if (index == nullptr) return false;
    f.streams = vuro_index_stream_count(index);
    f.blocks = vuro_index_block_count(index);
    f.uncompressed_size = vuro_index_uncompressed_size(index);
    f.checks = vuro_index_checks(index);
    vuro_index_iter it;
    vuro_index_iter_init(&it, index);
    // The iterator's next call returns true when nothing is left, hence the negation.
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM)) {
        stream_row s;
        s.number = it.stream.number;
        s.blocks = it.stream.block_count;
        s.compressed_offset = it.stream.compressed_offset;
        s.uncompressed_offset = it.stream.uncompressed_offset;
        s.compressed_size = it.stream.compressed_size;
        s.uncompressed_size = it.stream.uncompressed_size;
        s.padding = it.stream.padding;
        // The flags are reached through a pointer held by the iterator, so the id is copied while
        // the index still exists.
        s.check = it.stream.flags->check;
        f.padding += s.padding;
        f.stream_rows.push_back(s);
    }
    if (details) {
        // The pass over the Streams left the iterator at its end; without the rewind no Block
        // would be found.
        vuro_index_iter_rewind(&it);
        while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK)) {
            block_row b;
            b.stream = it.stream.number;
            b.number = it.block.number_in_file;
            b.number_in_stream = it.block.number_in_stream;
            b.compressed_offset = it.block.compressed_file_offset;
            b.uncompressed_offset = it.block.uncompressed_file_offset;
            b.total_size = it.block.total_size;
            b.unpadded_size = it.block.unpadded_size;
            b.uncompressed_size = it.block.uncompressed_size;
            // Must be set before read_block_details, which uses it to find the check field at the
            // end of the Block.
            b.check_size = vuro_check_size(it.stream.flags->check);
            read_block_details(fd, b, it.stream.flags->check);
            f.block_rows.push_back(std::move(b));
        }
        // Needs the complete list of Blocks, as it looks for the largest ones.
        estimate_memory(f, opts);
    }
    vuro_index_end(index, nullptr);
    return true;
}

// The dictionary size coded in an lzip header byte; 0 when the byte is invalid.
uint32_t lzip_dict_size(uint8_t coded) {
    // The low five bits give a power of two, the high three the number of sixteenths to take off
    // it. For 0x34 they are 20 and 1, so the size is 1048576 - 65536 = 983040 bytes.
    const uint32_t b2log = coded & 0x1F;
    const uint32_t fracnum = coded >> 5;
    // Allows 4 KiB to 512 MiB. At the smallest power a fraction would lead below 4 KiB, so it is
    // refused too.
    if (b2log < 12 || b2log > 29 || (b2log == 12 && fracnum != 0)) return 0;
    return (UINT32_C(1) << b2log) - fracnum * (UINT32_C(1) << (b2log - 4));
}

// lzip members end with a trailer that gives the member's data and member sizes, so the file
// can be walked backwards without decoding. False when the trailers do not add up.
bool gather_lzip(int fd, file_listing &f) {
    f.format = "lzip";
    f.checks = 1u << VURO_CHECK_CRC32;
    f.reader_version = first_reader;
    // pos is the end of the member to be read next. It starts at the end of the file and moves to
    // the start of each member found, so the walk succeeds only if the members fill the file
    // exactly, without gaps or trailing data.
    uint64_t pos = f.compressed_size;
    std::vector<member_row> backwards;
    while (pos > 0) {
        uint8_t trailer[20];
        // A member has at least a 6-byte header and a 20-byte trailer. The test comes before the
        // read so that pos - 20 cannot wrap.
        if (pos < 26 || !read_at(fd, pos - 20, trailer, 20)) return false;
        member_row m;
        // Trailer fields are little-endian: the CRC32 in bytes 0 to 3, the data size in 4 to 11
        // and the member size in 12 to 19. Size bytes 10 01 followed by zeros mean 0x0110 = 272.
        for (int i = 0; i < 4; ++i)
            m.crc32 |= uint32_t(trailer[i]) << (8 * i);
        for (int i = 0; i < 8; ++i) {
            m.uncompressed_size |= uint64_t(trailer[4 + i]) << (8 * i);
            m.member_size |= uint64_t(trailer[12 + i]) << (8 * i);
        }
        uint8_t header[6];
        // The lower bound makes pos shrink on each round, so the loop ends; the upper bound keeps
        // the subtraction from wrapping. With pos 300 and a member size of 120 the header is
        // expected at 180. Its magic bytes confirm that the trailer was a real one.
        if (m.member_size < 26 || m.member_size > pos ||
            !read_at(fd, pos - m.member_size, header, 6) || std::memcmp(header, lzip_magic, 4) != 0)
            return false;
        m.dict_size = lzip_dict_size(header[5]);
        if (m.dict_size == 0) return false;
        // Checked before adding, because the sizes are taken from the file and their sum could
        // overflow 64 bits.
        if (f.uncompressed_size > UINT64_MAX - m.uncompressed_size) return false;
        f.uncompressed_size += m.uncompressed_size;
        m.offset = pos - m.member_size;
        pos = m.offset;
        backwards.push_back(m);
    }
    f.members = backwards.size();
    // Members were found last to first. Of three, i = 0 takes backwards[2], which becomes number
    // 1.
    for (size_t i = 0; i < backwards.size(); ++i) {
        member_row m = backwards[backwards.size() - 1 - i];
        m.number = i + 1;
        f.dict_size = std::max(f.dict_size, m.dict_size);
        f.member_rows.push_back(m);
    }
    // The largest dictionary decides, since members are counted as decoded one after another. More
    // threads are not reckoned with for lzip, so both figures are the same.
    f.memory_one_thread = lzma1_memory(f.dict_size);
    f.memory_threads = f.memory_one_thread;
    return true;
}

// What the header of a .lzma file tells without decoding: the uncompressed size (when the
// writer stored it) and the dictionary size.
void gather_lzma(const uint8_t *head, file_listing &f) {
    // head must hold the full 13 bytes: the properties byte, four bytes of dictionary size and
    // eight of uncompressed size, the numbers little-endian. This cannot fail, so there is no
    // result to check.
    f.format = "lzma";
    f.checks = 1u << VURO_CHECK_NONE;
    f.reader_version = first_reader;
    f.lzma_properties = head[0];
    uint64_t plain = 0;
    for (int i = 0; i < 8; ++i)
        plain |= uint64_t(head[5 + i]) << (8 * i);
    // All bits set means that the writer did not know the size. It is stored as 0 so that adding
    // it to the totals changes nothing, and the flag carries the fact on.
    f.uncompressed_known = plain != UINT64_MAX;
    f.uncompressed_size = f.uncompressed_known ? plain : 0;
    f.dict_size = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 |
                  uint32_t(head[4]) << 24;
    f.memory_one_thread = lzma1_memory(f.dict_size);
    f.memory_threads = f.memory_one_thread;
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    // The length test comes first because s.size() - n would wrap for a name shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Gathers what `file` holds; false after an error message.
bool gather(const std::string &file, const cli_options &opts, bool details, file_listing &f) {
    // Two names are in use: file for opening and for the suffix test, shown for messages and
    // output.
    const std::string shown = display_name(file);
    f.name = shown;
    int fd = -1;
    if (!open_seekable(file, shown, "listing", fd, f.compressed_size)) return false;
    uint8_t head[13] = {};
    // A file shorter than 13 bytes is read only as far as it goes, and the length tests below keep
    // the missing bytes from being compared. Formats with magic bytes are tried first, so an .xz
    // file named .lzma is still listed as .xz.
    const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof head, f.compressed_size));
    bool ok = false;
    if (!read_at(fd, 0, head, got)) {
        error(shown, std::string("read error: ") + std::strerror(errno));
    } else if (got >= 6 && std::memcmp(head, xz_magic, 6) == 0) {
        ok = gather_xz(fd, shown, opts, details, f);
    } else if (got >= 4 && std::memcmp(head, lzip_magic, 4) == 0) {
        ok = gather_lzip(fd, f);
        // gather_lzip only returns false, so the message for all its failures is given here.
        if (!ok) error(shown, "cannot list this lzip file: its member trailers are damaged");
    } else if (got == 13 && head[0] < 225 &&
               (opts.format == file_format::lzma || ends_with(file, ".lzma"))) {
        // .lzma has no magic bytes: only a name or --format=lzma says that it is one.
        gather_lzma(head, f);
        // The branch has already made sure of a full header and of a properties byte below 9 * 5 *
        // 5 = 225, the number of lc, lp and pb combinations.
        ok = true;
    } else {
        error(shown, "not in a supported format; --list shows .xz, lzip and .lzma files");
    }
    // Reached on each path once the file is open, whether or not gathering worked.
    close(fd);
    return ok;
}

// Running sums over the files that were gathered successfully. lzip and .lzma files add nothing to
// streams and blocks, which stay 0 in their listings.
struct totals {
    uint64_t files = 0, streams = 0, blocks = 0, compressed = 0, uncompressed = 0;
    bool uncompressed_known = true;
    uint32_t checks = 0;

    void add(const file_listing &f) {
        ++files;
        streams += f.streams;
        blocks += f.blocks;
        compressed += f.compressed_size;
        uncompressed += f.uncompressed_size;
        // One file of unknown size makes the total unknown for good, as the sum is then too small
        // to show or to form a ratio from.
        uncompressed_known = uncompressed_known && f.uncompressed_known;
        checks |= f.checks;
    }
};

// ---- Tables --------------------------------------------------------------------------------

const char *const summary_heading =
    "Streams  Blocks   Compressed  Uncompressed  Ratio  Check      Name";

// An unknown uncompressed size (a .lzma file that does not store it) shows as dashes.
void print_summary_line(uint64_t streams, uint64_t blocks, uint64_t compressed,
                        uint64_t uncompressed, uint32_t checks, const std::string &name,
                        bool uncompressed_known = true) {
    // The widths match summary_heading and have to change with it. The temporary strings behind
    // the c_str calls live until printf has returned.
    std::printf("%7" PRIu64 " %7" PRIu64 " %12s %13s  %5s  %-10s %s\n", streams, blocks,
                human_size(compressed).c_str(),
                uncompressed_known ? human_size(uncompressed).c_str() : "-",
                uncompressed_known ? ratio_text(compressed, uncompressed).c_str() : "---",
                checks_text(checks).c_str(), name.c_str());
}

std::string memory_text(const file_listing &f) {
    // The second figure appears only for .xz files with more than one decoder thread, the one case
    // in which estimate_memory raises f.threads.
    std::string text = human_size(f.memory_one_thread) + " with one thread";
    if (f.threads > 1)
        text +=
            ", " + human_size(f.memory_threads) + " with " + std::to_string(f.threads) + " threads";
    return text;
}

void print_sizes(const file_listing &f) {
    std::printf("  Compressed size:   %s (%" PRIu64 " B)\n", human_size(f.compressed_size).c_str(),
                f.compressed_size);
    // Without a known size there is no ratio either, so that line is left out instead of being
    // printed from the stored 0.
    if (f.uncompressed_known) {
        std::printf("  Uncompressed size: %s (%" PRIu64 " B)\n",
                    human_size(f.uncompressed_size).c_str(), f.uncompressed_size);
        std::printf("  Ratio:             %s\n",
                    ratio_text(f.compressed_size, f.uncompressed_size).c_str());
    } else {
        std::printf("  Uncompressed size: unknown (not stored)\n");
    }
}

void print_xz_details(const file_listing &f, bool more) {
    std::printf("  Streams:           %" PRIu64 "\n", f.streams);
    std::printf("  Blocks:            %" PRIu64 "\n", f.blocks);
    print_sizes(f);
    std::printf("  Check:             %s\n", checks_text(f.checks).c_str());
    std::printf("  Stream Padding:    %" PRIu64 " B\n", f.padding);
    // Relies on block_rows being complete, which holds because list_files asks for details exactly
    // when it prints verbosely. Blocks with unreadable headers are not counted.
    const uint64_t with_sizes =
        static_cast<uint64_t>(std::count_if(f.block_rows.begin(), f.block_rows.end(),
                                            [](const block_row &b) { return b.stores_sizes(); }));
    if (f.blocks == 0 || with_sizes == f.blocks)
        std::printf("  Sizes in headers:  yes, in every Block Header (threads can share the "
                    "decoding)\n");
    else
        std::printf("  Sizes in headers:  no, in %" PRIu64 " of %" PRIu64
                    " Block Headers (threads share the decoding of a regular file only,"
                    " by its Index)\n",
                    with_sizes, f.blocks);
    std::printf("  Memory needed:     %s\n", memory_text(f).c_str());
    std::printf("  Reader version:    vuro %s or later\n", f.reader_version);

    // Headings and rows use the same column widths in separate format strings, so a change to one
    // needs the same change to the other.
    std::printf("  Streams:\n    %6s %7s %14s %14s %14s %14s  %5s  %-8s %7s\n", "Stream", "Blocks",
                "CompOffset", "UncompOffset", "CompSize", "UncompSize", "Ratio", "Check",
                "Padding");
    for (const stream_row &s : f.stream_rows)
        std::printf("    %6" PRIu64 " %7" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64
                    " %14" PRIu64 "  %5s  %-8s %7" PRIu64 "\n",
                    s.number, s.blocks, s.compressed_offset, s.uncompressed_offset,
                    s.compressed_size, s.uncompressed_size,
                    ratio_text(s.compressed_size, s.uncompressed_size).c_str(), check_name(s.check),
                    s.padding);

    // A Stream may hold no Blocks at all, and then a heading without rows would be printed.
    if (f.block_rows.empty()) return;
    std::printf("  Blocks:\n    %6s %7s %14s %14s %14s %14s  %5s  %6s  %-16s ", "Stream", "Block",
                "CompOffset", "UncompOffset", "TotalSize", "UncompSize", "Ratio", "Header",
                "CheckValue");
    // The extra columns are printed here and in the row loop under the same condition. Filters
    // comes last because its length varies.
    if (more) std::printf("%14s %10s %5s  ", "UnpaddedSize", "Memory", "Sizes");
    std::printf("%s\n", "Filters");
    for (const block_row &b : f.block_rows) {
        // A check value longer than its column is printed in full, not cut: 32 bytes of SHA-256
        // take 64 digits and push the rest of the row to the right.
        std::printf("    %6" PRIu64 " %7" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64
                    " %14" PRIu64 "  %5s  %6s  %-16s ",
                    b.stream, b.number, b.compressed_offset, b.uncompressed_offset, b.total_size,
                    b.uncompressed_size, ratio_text(b.total_size, b.uncompressed_size).c_str(),
                    b.header_read ? std::to_string(b.header_size).c_str() : "-",
                    b.check_value.empty() ? "-" : b.check_value.c_str());
        if (more) {
            // Which sizes the header stores: c for the compressed, u for the uncompressed.
            std::string sizes = "-";
            // A single dash means that the header is unknown, two dashes that it was read and
            // stores neither size; "c-" means only the compressed one.
            if (b.header_read) {
                sizes = std::string(b.stores_compressed_size ? "c" : "-") +
                        (b.stores_uncompressed_size ? "u" : "-");
            }
            std::printf("%14" PRIu64 " %10s %5s  ", b.unpadded_size,
                        b.header_read ? human_size(b.memory).c_str() : "-", sizes.c_str());
        }
        std::printf("%s\n", b.header_read ? b.filters.c_str() : "-");
    }
}

void print_lzip_details(const file_listing &f) {
    std::printf("  Members:           %" PRIu64 "\n", f.members);
    print_sizes(f);
    std::printf("  Check:             CRC32\n");
    std::printf("  Dictionary size:   %s (the largest)\n", human_size(f.dict_size).c_str());
    std::printf("  Memory needed:     %s\n", memory_text(f).c_str());
    std::printf("  Reader version:    vuro %s or later\n", f.reader_version);
    std::printf("  Members:\n    %6s %14s %14s %14s  %5s  %10s  %s\n", "Member", "Offset",
                "MemberSize", "UncompSize", "Ratio", "Dictionary", "CRC32");
    // The CRC32 keeps its leading zeros, so 0x1a2b is shown as 00001a2b.
    for (const member_row &m : f.member_rows)
        std::printf("    %6" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64
                    "  %5s  %10s  %08" PRIx32 "\n",
                    m.number, m.offset, m.member_size, m.uncompressed_size,
                    ratio_text(m.member_size, m.uncompressed_size).c_str(),
                    human_size(m.dict_size).c_str(), m.crc32);
}

void print_lzma_details(const file_listing &f) {
    print_sizes(f);
    std::printf("  Check:             None\n");
    std::printf("  Dictionary size:   %s\n", human_size(f.dict_size).c_str());
    // The byte is (pb * 5 + lp) * 9 + lc. For 93, 93 % 9 = 3, 93 / 9 % 5 = 10 % 5 = 0 and 93 / 45
    // = 2, so it shows lc=3,lp=0,pb=2.
    std::printf("  Properties:        lc=%u,lp=%u,pb=%u\n", f.lzma_properties % 9,
                f.lzma_properties / 9 % 5, f.lzma_properties / 45);
    std::printf("  Memory needed:     %s\n", memory_text(f).c_str());
    std::printf("  Reader version:    vuro %s or later\n", f.reader_version);
}

// A line for an lzip or .lzma file among the table's rows.
void print_other_summary(const file_listing &f) {
    // Anything but lzip is taken as .lzma, which holds because print_table sends .xz files
    // elsewhere.
    if (std::strcmp(f.format, "lzip") == 0) {
        std::printf("%s: lzip file of %s; %" PRIu64 " member%s; uncompressed %s; ratio %s; "
                    "check CRC32; dictionary %s\n",
                    f.name.c_str(), human_size(f.compressed_size).c_str(), f.members,
                    f.members == 1 ? "" : "s", human_size(f.uncompressed_size).c_str(),
                    ratio_text(f.compressed_size, f.uncompressed_size).c_str(),
                    human_size(f.dict_size).c_str());
    } else {
        std::printf("%s: .lzma file of %s; dictionary %s; uncompressed size %s\n", f.name.c_str(),
                    human_size(f.compressed_size).c_str(), human_size(f.dict_size).c_str(),
                    f.uncompressed_known ? human_size(f.uncompressed_size).c_str() : "not stored");
    }
}

void print_table(const file_listing &f, bool verbose, bool more, bool &heading_shown) {
    // format is a C string, so it is compared by content, not by pointer.
    const bool xz = std::strcmp(f.format, "xz") == 0;
    if (verbose) {
        std::printf("%s\n", f.name.c_str());
        if (xz)
            print_xz_details(f, more);
        else if (std::strcmp(f.format, "lzip") == 0)
            print_lzip_details(f);
        else
            print_lzma_details(f);
        return;
    }
    // Such files have no Streams or Blocks to put in the columns, so they get a sentence and do
    // not bring up the heading.
    if (!xz) {
        print_other_summary(f);
        return;
    }
    // The flag belongs to list_files and lasts over all files, so the heading appears once, before
    // the first .xz row, and not at all when there is none.
    if (!heading_shown) std::printf("%s\n", summary_heading);
    heading_shown = true;
    print_summary_line(f.streams, f.blocks, f.compressed_size, f.uncompressed_size, f.checks,
                       f.name);
}

void print_table_totals(const totals &sum, bool verbose) {
    if (verbose) {
        std::printf("Totals:\n  Files:             %" PRIu64 "\n", sum.files);
        std::printf("  Streams:           %" PRIu64 "\n  Blocks:            %" PRIu64 "\n",
                    sum.streams, sum.blocks);
        std::printf("  Compressed size:   %s (%" PRIu64 " B)\n", human_size(sum.compressed).c_str(),
                    sum.compressed);
        // A total is given only when each file's size was known; otherwise the sum would pass for
        // the whole.
        if (sum.uncompressed_known) {
            std::printf("  Uncompressed size: %s (%" PRIu64 " B)\n",
                        human_size(sum.uncompressed).c_str(), sum.uncompressed);
            std::printf("  Ratio:             %s\n",
                        ratio_text(sum.compressed, sum.uncompressed).c_str());
        } else {
            std::printf("  Uncompressed size: unknown (not stored in every file)\n");
        }
        std::printf("  Check:             %s\n", checks_text(sum.checks).c_str());
        return;
    }
    std::printf("-------------------------------------------------------------------------\n");
    // The number of files stands in the name column. It counts the files listed, not the names
    // given.
    print_summary_line(sum.streams, sum.blocks, sum.compressed, sum.uncompressed, sum.checks,
                       std::to_string(sum.files) + " files", sum.uncompressed_known);
}

// ---- JSON ----------------------------------------------------------------------------------

void json_uncompressed(json_writer &j, bool known, uint64_t size, uint64_t compressed) {
    // Both keys are written in either case, null standing for unknown, so a reader can rely on
    // them. A known size of 0 still gives a null ratio, through json_writer::ratio.
    if (known) {
        j.number("uncompressed_size", size);
        j.ratio("ratio", compressed, size);
    } else {
        j.null("uncompressed_size");
        j.null("ratio");
    }
}

void json_memory(json_writer &j, const file_listing &f) {
    j.begin_object("memory_needed");
    j.number("one_thread", f.memory_one_thread);
    // For lzip and .lzma this is 1 and with_threads equals one_thread.
    j.number("threads", f.threads);
    j.number("with_threads", f.memory_threads);
    j.end_object();
}

void json_file(json_writer &j, const file_listing &f, bool verbose) {
    // Takes no key because the object is an element of the "files" array that list_files has
    // opened.
    j.begin_object();
    j.string("name", f.name);
    j.string("format", f.format);
    j.number("compressed_size", f.compressed_size);
    json_uncompressed(j, f.uncompressed_known, f.uncompressed_size, f.compressed_size);
    j.string("check", checks_text(f.checks));
    const bool xz = std::strcmp(f.format, "xz") == 0;
    if (xz) {
        j.number("streams", f.streams);
        j.number("blocks", f.blocks);
    } else if (std::strcmp(f.format, "lzip") == 0) {
        j.number("members", f.members);
        j.number("dictionary_size", f.dict_size);
    } else {
        j.number("dictionary_size", f.dict_size);
    }
    if (!verbose) {
        // The early return has to close the object as well, or everything written after it would
        // be nested inside this file.
        j.end_object();
        return;
    }
    json_memory(j, f);
    j.string("minimum_vuro_version", f.reader_version);
    if (xz) {
        j.number("stream_padding", f.padding);
        // Uses the rows gathered with details, which are present because verbose is also what
        // list_files passes to gather.
        j.boolean("all_block_headers_store_sizes", f.all_sizes_stored());
        j.begin_array("stream_list");
        for (const stream_row &s : f.stream_rows) {
            j.begin_object();
            j.number("number", s.number);
            j.number("blocks", s.blocks);
            j.number("compressed_offset", s.compressed_offset);
            j.number("uncompressed_offset", s.uncompressed_offset);
            j.number("compressed_size", s.compressed_size);
            j.number("uncompressed_size", s.uncompressed_size);
            j.ratio("ratio", s.compressed_size, s.uncompressed_size);
            j.string("check", check_name(s.check));
            j.number("padding", s.padding);
            j.end_object();
        }
        j.end_array();
        j.begin_array("block_list");
        for (const block_row &b : f.block_rows) {
            j.begin_object();
            j.number("stream", b.stream);
            j.number("number", b.number);
            j.number("number_in_stream", b.number_in_stream);
            j.number("compressed_offset", b.compressed_offset);
            j.number("uncompressed_offset", b.uncompressed_offset);
            j.number("total_size", b.total_size);
            j.number("unpadded_size", b.unpadded_size);
            j.number("uncompressed_size", b.uncompressed_size);
            j.ratio("ratio", b.total_size, b.uncompressed_size);
            // Null covers both a Stream without a check and a check field that could not be read.
            if (b.check_value.empty())
                j.null("check_value");
            else
                j.string("check_value", b.check_value);
            // Both branches write the same five keys, so each Block object has the same shape. A
            // key added to one must be added to the other.
            if (b.header_read) {
                j.number("header_size", b.header_size);
                j.string("filters", b.filters);
                j.boolean("compressed_size_in_header", b.stores_compressed_size);
                j.boolean("uncompressed_size_in_header", b.stores_uncompressed_size);
                j.number("memory_needed", b.memory);
            } else {
                for (const char *key : {"header_size", "filters", "compressed_size_in_header",
                                        "uncompressed_size_in_header", "memory_needed"})
                    j.null(key);
            }
            j.end_object();
        }
        j.end_array();
    } else if (std::strcmp(f.format, "lzip") == 0) {
        j.begin_array("member_list");
        for (const member_row &m : f.member_rows) {
            j.begin_object();
            j.number("number", m.number);
            j.number("offset", m.offset);
            j.number("member_size", m.member_size);
            j.number("uncompressed_size", m.uncompressed_size);
            j.ratio("ratio", m.member_size, m.uncompressed_size);
            j.number("dictionary_size", m.dict_size);
            // Written as a string because a JSON number can be neither hexadecimal nor
            // zero-padded.
            j.string("crc32", format("%08" PRIx32, m.crc32));
            j.end_object();
        }
        j.end_array();
    } else {
        // The same split of the properties byte as in print_lzma_details, given as three numbers.
        j.number("lc", f.lzma_properties % 9);
        j.number("lp", f.lzma_properties / 9 % 5);
        j.number("pb", f.lzma_properties / 45);
    }
    j.end_object();
}

void json_totals(json_writer &j, const totals &sum) {
    // Follows the "files" array as a second member of the outer object, and is written even if no
    // file could be listed; its sums are then 0.
    j.begin_object("totals");
    j.number("files", sum.files);
    j.number("streams", sum.streams);
    j.number("blocks", sum.blocks);
    j.number("compressed_size", sum.compressed);
    json_uncompressed(j, sum.uncompressed_known, sum.uncompressed, sum.compressed);
    j.string("check", checks_text(sum.checks));
    j.end_object();
}

} // namespace

void list_files(const cli_options &opts) {
    // This flag also serves as details for gather, so Block headers are read from the file only
    // when they will be shown.
    const bool verbose = get_verbosity() >= V_VERBOSE;
    const bool more = get_verbosity() >= V_DEBUG;
    totals sum;
    bool heading_shown = false;
    json_writer j;
    if (opts.json) {
        // The two levels opened here are closed in reverse order after the loop, with the totals
        // written between the two closings.
        j.begin_object();
        j.begin_array("files");
    }
    for (const std::string &file : opts.files) {
        // A new listing for each file is needed because the gather functions add to fields that
        // must start at zero.
        file_listing f;
        // gather has already reported the failure. The file is left out of the output and the
        // totals, and the listing goes on with the next one.
        if (!gather(file, opts, verbose, f)) continue;
        sum.add(f);
        if (opts.json)
            json_file(j, f, verbose);
        else
            print_table(f, verbose, more, heading_shown);
    }
    if (opts.json) {
        j.end_array();
        json_totals(j, sum);
        j.end_object();
        // The document is printed in one piece at the end, so messages about single files cannot
        // leave a half-written structure on standard output.
        std::fputs(j.text().c_str(), stdout);
        return;
    }
    // Depends on the names given, not on the files listed: two names of which one fails still get
    // a totals line, while a single name never does.
    if (opts.files.size() >= 2 && sum.files > 0) print_table_totals(sum, verbose);
}

} // namespace cli
