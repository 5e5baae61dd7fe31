#include "options.h"

#include "codec.h"
#include "messages.h"

#include <vuro.h>

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

enum class opt_id {
    compress,
    decompress,
    test,
    keep,
    force,
    to_stdout,
    level,
    extreme,
    check,
    format,
    memlimit,
    threads,
    block_size,
    suffix,
    verbose,
    quiet,
    help,
    version,
};

enum class arg_kind { none, required };

struct option_row {
    char short_name; // 0: long form only
    const char *long_name;
    arg_kind arg;
    opt_id id;
    const char *arg_name;
    const char *help;
};

// Later options (threads, listing) are one more row here and one more case in apply_option.
constexpr option_row option_table[] = {
    {'z', "compress", arg_kind::none, opt_id::compress, nullptr, "compress (the default)"},
    {'d', "decompress", arg_kind::none, opt_id::decompress, nullptr, "decompress"},
    {0, "uncompress", arg_kind::none, opt_id::decompress, nullptr, nullptr},
    {'t', "test", arg_kind::none, opt_id::test, nullptr,
     "decompress and check the data, write nothing"},
    {'k', "keep", arg_kind::none, opt_id::keep, nullptr, "keep (do not remove) the input files"},
    {'f', "force", arg_kind::none, opt_id::force, nullptr,
     "overwrite outputs, follow symlinks, write to a terminal"},
    {'c', "stdout", arg_kind::none, opt_id::to_stdout, nullptr,
     "write to standard output and keep the input files"},
    {0, "to-stdout", arg_kind::none, opt_id::to_stdout, nullptr, nullptr},
    {'0', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'1', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'2', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'3', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'4', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'5', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'6', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'7', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'8', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'9', nullptr, arg_kind::none, opt_id::level, nullptr, nullptr},
    {'e', "extreme", arg_kind::none, opt_id::extreme, nullptr,
     "slower compression for a slightly better ratio"},
    {'C', "check", arg_kind::required, opt_id::check, "CHECK",
     "check of .xz files: none, crc32, crc64 (default), sha256"},
    {'F', "format", arg_kind::required, opt_id::format, "FORMAT",
     "file format: auto (default), xz, lzma, raw"},
    {'M', "memlimit", arg_kind::required, opt_id::memlimit, "LIMIT",
     "memory limit: 100M, 2G, 50% (of RAM); 0 or max: none"},
    {'T', "threads", arg_kind::required, opt_id::threads, "N",
     "worker threads; 0 (default): one per processor; 1: single-threaded"},
    {0, "block-size", arg_kind::required, opt_id::block_size, "SIZE",
     "compress in .xz Blocks of SIZE uncompressed bytes (e.g. 8M)"},
    {'S', "suffix", arg_kind::required, opt_id::suffix, ".SUF",
     "suffix instead of .xz (raw files need one)"},
    {'v', "verbose", arg_kind::none, opt_id::verbose, nullptr,
     "show progress and a summary; twice for more detail"},
    {'q', "quiet", arg_kind::none, opt_id::quiet, nullptr,
     "suppress warnings; twice to suppress errors too"},
    {'h', "help", arg_kind::none, opt_id::help, nullptr, "show this help and exit"},
    {'V', "version", arg_kind::none, opt_id::version, nullptr,
     "show the version (with -v the formats) and exit"},
};

constexpr int long_only_base = 256;

void print_help() {
    std::printf("Usage: %s [OPTION]... [FILE]...\n"
                "Compress or decompress FILEs in the .xz format (FILE becomes FILE.xz and back).\n"
                "With no FILE, or when FILE is -, read standard input and write standard "
                "output.\n\n",
                program_name());
    std::printf("  -0 ... -9             preset (default 6): higher is smaller and slower\n");
    for (const option_row &row : option_table) {
        if (row.help == nullptr) continue;
        std::string left = "  ";
        if (row.short_name != 0) {
            left += '-';
            left += row.short_name;
            if (row.long_name != nullptr) left += ", ";
        } else {
            left += "    ";
        }
        if (row.long_name != nullptr) {
            left += "--";
            left += row.long_name;
            if (row.arg == arg_kind::required) {
                left += '=';
                left += row.arg_name;
            }
        }
        if (left.size() < 24)
            left.resize(24, ' ');
        else
            left += "  ";
        std::printf("%s%s\n", left.c_str(), row.help);
    }
    std::printf("\nExit status: 0 on success, 1 on an error, 2 when only warnings were shown.\n");
}

void print_version() {
    std::printf("%s %s\nlibvuro %s\n", program_name(), VURO_VERSION_STRING, vuro_version_string());
    if (get_verbosity() >= V_VERBOSE) std::printf("formats: %s\n", supported_formats().c_str());
}

bool usage_error(const std::string &text) {
    error("", text);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
    return false;
}

bool parse_check(const char *arg, uint32_t &check) {
    static constexpr struct {
        const char *name;
        uint32_t id;
    } checks[] = {{"none", 0}, {"crc32", 1}, {"crc64", 4}, {"sha256", 10}};
    for (const auto &c : checks) {
        if (std::strcmp(arg, c.name) == 0) {
            check = c.id;
            return true;
        }
    }
    return false;
}

bool parse_format(const char *arg, file_format &format) {
    static constexpr struct {
        const char *name;
        file_format format;
    } formats[] = {{"auto", file_format::auto_detect},
                   {"xz", file_format::xz},
                   {"lzma", file_format::lzma},
                   {"alone", file_format::lzma},
                   {"raw", file_format::raw}};
    for (const auto &f : formats) {
        if (std::strcmp(arg, f.name) == 0) {
            format = f.format;
            return true;
        }
    }
    return false;
}

// Returns false after reporting a bad value; sets `leave` for options that end the program.
bool apply_option(const option_row &row, int short_char, const char *arg, cli_options &opts,
                  int &verbosity, std::optional<int> &leave) {
    switch (row.id) {
    case opt_id::compress:
        opts.op = operation::compress;
        break;
    case opt_id::decompress:
        opts.op = operation::decompress;
        break;
    case opt_id::test:
        opts.op = operation::test;
        break;
    case opt_id::keep:
        opts.keep = true;
        break;
    case opt_id::force:
        opts.force = true;
        break;
    case opt_id::to_stdout:
        opts.to_stdout = true;
        break;
    case opt_id::level:
        opts.level = static_cast<uint32_t>(short_char - '0');
        break;
    case opt_id::extreme:
        opts.extreme = true;
        break;
    case opt_id::check:
        if (!parse_check(arg, opts.check))
            return usage_error(std::string("--check: unknown integrity check '") + arg + "'");
        break;
    case opt_id::format:
        if (!parse_format(arg, opts.format))
            return usage_error(std::string("--format: unknown file format '") + arg + "'");
        break;
    case opt_id::memlimit: {
        std::optional<uint64_t> limit = parse_size(arg, vuro_physmem());
        if (!limit) return usage_error(std::string("--memlimit: invalid limit '") + arg + "'");
        opts.memlimit = *limit;
        break;
    }
    case opt_id::threads: {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(arg, &end, 10);
        if (arg[0] < '0' || arg[0] > '9' || *end != '\0' || errno != 0 || n > VURO_THREADS_MAX)
            return usage_error(std::string("--threads: invalid thread count '") + arg + "'");
        opts.threads = static_cast<uint32_t>(n);
        break;
    }
    case opt_id::block_size: {
        std::optional<uint64_t> size = std::nullopt;
        if (std::strchr(arg, '%') == nullptr && std::strcmp(arg, "max") != 0)
            size = parse_size(arg, 0);
        if (!size || *size == 0)
            return usage_error(std::string("--block-size: invalid size '") + arg + "'");
        opts.block_size = *size;
        break;
    }
    case opt_id::suffix:
        if (arg[0] == '\0' || std::strchr(arg, '/') != nullptr)
            return usage_error(std::string("--suffix: invalid suffix '") + arg + "'");
        opts.suffix = arg;
        break;
    case opt_id::verbose:
        ++verbosity;
        break;
    case opt_id::quiet:
        if (verbosity > V_SILENT) --verbosity;
        break;
    case opt_id::help:
        print_help();
        leave = EXIT_OK;
        break;
    case opt_id::version:
        // Applied after all options are read, so that "-V -v" and "-v -V" both show formats.
        leave = -1;
        break;
    }
    return true;
}

// What the program does when started under another name, like the usual "un" and "cat" links.
void apply_program_name(cli_options &opts) {
    std::string name = program_name();
    if (name.rfind("un", 0) == 0) {
        opts.op = operation::decompress;
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, "cat") == 0) {
        opts.op = operation::decompress;
        opts.to_stdout = true;
    }
}

} // namespace

std::optional<uint64_t> parse_size(const std::string &text, uint64_t physical_memory) {
    if (text == "max") return 0;
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return std::nullopt;
    std::string unit(end);
    if (unit == "%") {
        if (value < 1 || value > 100) return std::nullopt;
        // Round down, but never to 0 which would mean "no limit".
        uint64_t limit = static_cast<uint64_t>(static_cast<double>(physical_memory) *
                                               static_cast<double>(value) / 100.0);
        return limit == 0 ? 1 : limit;
    }
    static constexpr struct {
        const char *name;
        unsigned shift;
    } units[] = {{"", 0},     {"B", 0},   {"k", 10},   {"K", 10},  {"KB", 10},
                 {"KiB", 10}, {"kB", 10}, {"M", 20},   {"MB", 20}, {"MiB", 20},
                 {"G", 30},   {"GB", 30}, {"GiB", 30}, {"T", 40},  {"TiB", 40}};
    for (const auto &u : units) {
        if (unit != u.name) continue;
        if (u.shift != 0 && value > (UINT64_MAX >> u.shift)) return std::nullopt;
        return static_cast<uint64_t>(value) << u.shift;
    }
    return std::nullopt;
}

std::optional<int> parse_options(int argc, char **argv, cli_options &opts) {
    set_program_name(argv[0]);
    apply_program_name(opts);

    // getopt_long reorders the arguments so that options may follow file names.
    std::string short_opts;
    std::vector<option> long_opts;
    for (size_t i = 0; i < std::size(option_table); ++i) {
        const option_row &row = option_table[i];
        int has_arg = row.arg == arg_kind::required ? required_argument : no_argument;
        if (row.short_name != 0) {
            short_opts += row.short_name;
            if (has_arg == required_argument) short_opts += ':';
        }
        if (row.long_name != nullptr)
            long_opts.push_back(
                {row.long_name, has_arg, nullptr, long_only_base + static_cast<int>(i)});
    }
    long_opts.push_back({nullptr, 0, nullptr, 0});

    int verbosity = V_WARNING;
    std::optional<int> leave;
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, short_opts.c_str(), long_opts.data(), nullptr);
        if (c == -1) break;
        const option_row *row = nullptr;
        if (c >= long_only_base) {
            row = &option_table[c - long_only_base];
            c = row->short_name;
        } else if (c != '?' && c != ':') {
            for (const option_row &r : option_table)
                if (r.short_name == c) row = &r;
        }
        if (row == nullptr) {
            set_verbosity(verbosity);
            if (optopt >= long_only_base)
                usage_error(std::string("option '--") +
                            option_table[optopt - long_only_base].long_name +
                            "' requires an argument");
            else if (optopt != 0 && std::strchr(short_opts.c_str(), optopt) != nullptr)
                usage_error(std::string("option requires an argument -- '") +
                            static_cast<char>(optopt) + "'");
            else if (optopt != 0)
                usage_error(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
            else
                usage_error(std::string("unrecognized or ambiguous option '") + argv[optind - 1] +
                            "'");
            return EXIT_ERROR;
        }
        set_verbosity(verbosity);
        if (!apply_option(*row, c, optarg, opts, verbosity, leave)) return EXIT_ERROR;
        if (leave && *leave == EXIT_OK) return leave;
    }
    set_verbosity(verbosity);
    if (leave) {
        print_version();
        return EXIT_OK;
    }
    for (int i = optind; i < argc; ++i)
        opts.files.emplace_back(argv[i]);
    if (opts.files.empty()) opts.files.emplace_back("-");
    return std::nullopt;
}

} // namespace cli
