// Command-line options: one table describes every option, its help text and its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class operation { compress, decompress, test };
enum class file_format { auto_detect, xz, lzma, raw };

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
    std::string suffix; // set by --suffix; empty means the format's own
    std::vector<std::string> files;
};

// Parses argv. Returns std::nullopt to continue, or the exit code to leave with at once (after
// --help, --version, or a usage error that was already reported).
std::optional<int> parse_options(int argc, char **argv, cli_options &opts);

// "SIZE[K|M|G]" (binary multiples, optional "iB"/"B"), "N%" of physical memory, "max" or 0 for
// no limit. Returns std::nullopt for malformed values; 0 means no limit.
std::optional<uint64_t> parse_size(const std::string &text, uint64_t physical_memory);

} // namespace cli
