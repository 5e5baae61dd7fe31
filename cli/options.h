// Command-line options: one table describes every option, its help text and its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class operation { compress, decompress, test, list };
enum class file_format { auto_detect, xz, lzma, lzip, raw };

struct cli_options {
    operation op = operation::compress;
    file_format format = file_format::auto_detect;
    uint32_t level = 6;
    bool extreme = false;
    uint32_t check = 4;    // CRC64, the usual default of .xz writers
    uint64_t memlimit = 0; // 0: no limit
    // Worker threads for compressing and decompressing: 0 means one per usable processor,
    // 1 the single-threaded coders.
    uint32_t threads = 0;
    uint64_t block_size = 0; // .xz Block size when compressing; 0: the encoder's default
    bool keep = false;
    bool force = false;
    bool to_stdout = false;
    std::string suffix;         // set by --suffix; empty means the format's own
    bool single_stream = false; // decode the first .xz Stream only
    bool ignore_check = false;  // decode without verifying the integrity check
    bool sparse = true;         // holes for runs of zeros in decompressed output files
    bool sync = true;           // fsync each output file before it gets its name
    // --files / --files0: a list of names ("-" or empty: standard input) and its terminator.
    std::optional<std::string> name_list;
    char name_list_end = '\n';
    // --range=OFFSET[:LENGTH]: decompress only these uncompressed bytes of .xz files.
    bool has_range = false;
    uint64_t range_offset = 0;
    uint64_t range_length = UINT64_MAX;
    // Custom filter chain in the library's chain syntax; empty means the preset's LZMA2.
    std::string filter_chain;
    // -o FILE: the one output goes to FILE ("-": standard output); the input is kept.
    std::optional<std::string> output;
    bool recursive = false; // -r: the regular files under directories given as FILE
    bool json = false;      // -l --json: one JSON document instead of the tables
    std::vector<std::string> files;
};

// Parses argv. Returns std::nullopt to continue, or the exit code to leave with at once (after
// --help, --version, or a usage error that was already reported).
std::optional<int> parse_options(int argc, char **argv, cli_options &opts);

// Every size option: a decimal count of bytes with an optional binary multiplier k, m, g or t
// in either case, each optionally followed by "i" and "B" (64k, 64K, 64KiB, 64KB), as in filter
// chains. Returns std::nullopt for malformed values.
std::optional<uint64_t> parse_size(const std::string &text);

// -M: a size, "N%" of physical memory, "max" or 0 for no limit (0 is returned for none).
std::optional<uint64_t> parse_memlimit(const std::string &text, uint64_t physical_memory);

} // namespace cli
