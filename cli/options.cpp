/*
 * Turns the words of VURO_DEFAULTS and then of the command line into one cli_options, or into an
 * exit code. Both vectors go through parse_words, which builds getopt_long's tables from
 * option_table, finds the row for each option and hands it to apply_option. Options that end the
 * program store their exit code in `leave`, and bad values come back as false after a message. The
 * same table feeds the help text and the dump for the build, so a row changes parsing and
 * documentation together. Rules that join several options are tested in parse_options after both
 * vectors are read, because options may come in either order. getopt's globals and g_option_source
 * are shared state, so parsing is not reentrant.
 */
#include "options.h"

#include "codec.h"
#include "file_ops.h"
#include "filter_options.h"
#include "messages.h"

#include <vuro.h>

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

// Several rows may share one value: the ten digits are all `level`, and the single filter options
// are all `filter`. dump_options prints these values as numbers, so putting a new enumerator in
// the middle shifts the numbers of those after it.
enum class opt_id {
    compress,
    decompress,
    test,
    list,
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
    range,
    verbose,
    quiet,
    help,
    version,
    filters,
    filter,
    filters_help,
    single_stream,
    ignore_check,
    no_sparse,
    no_sync,
    files,
    files0,
    fast,
    best,
    dump_options,
    output,
    recursive,
    json,
};

// parse_words maps these to getopt's has_arg values. With `required`, apply_option may use its
// argument unchecked; with `optional`, the argument can be null and the handler must allow for it.
enum class arg_kind { none, required, optional };

// A row needs a short name, a long name or both. If it has help text and takes an argument,
// arg_name must not be null, because print_help appends it to a std::string.
struct option_row {
    char short_name; // 0: long form only
    // Null for the digit rows, which have only a short form; each use of the name outside the
    // filter rows tests for this.
    const char *long_name;
    arg_kind arg;
    opt_id id;
    const char *arg_name;
    // Null keeps the row out of --help, which suits aliases, the digits and --dump-options; the
    // option still parses.
    const char *help;
};

// Later options (threads, listing) are one more row here and one more case in apply_option.
// The help, the manual page and the shell completion are all made from this table.
constexpr option_row option_table[] = {
    {'z', "compress", arg_kind::none, opt_id::compress, nullptr, "compress (the default)"},
    {'d', "decompress", arg_kind::none, opt_id::decompress, nullptr, "decompress"},
    {0, "uncompress", arg_kind::none, opt_id::decompress, nullptr, nullptr},
    {'t', "test", arg_kind::none, opt_id::test, nullptr,
     "decompress and check the data, write nothing"},
    {'l', "list", arg_kind::none, opt_id::list, nullptr,
     "list what .xz, lzip and .lzma files hold (-v, -vv: more; see below)"},
    {0, "json", arg_kind::none, opt_id::json, nullptr,
     "with -l: one JSON document for all the files"},
    {'k', "keep", arg_kind::none, opt_id::keep, nullptr, "keep (do not remove) the input files"},
    {'f', "force", arg_kind::none, opt_id::force, nullptr,
     "overwrite outputs, follow symlinks, use terminals; -d: copy plain data to stdout"},
    {'c', "stdout", arg_kind::none, opt_id::to_stdout, nullptr,
     "write to standard output and keep the input files"},
    {0, "to-stdout", arg_kind::none, opt_id::to_stdout, nullptr, nullptr},
    {'o', "output", arg_kind::required, opt_id::output, "FILE",
     "write the one output to FILE (-: stdout), keep the input"},
    {'r', "recursive", arg_kind::none, opt_id::recursive, nullptr,
     "also the files under directories given (links not followed)"},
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
    {0, "fast", arg_kind::none, opt_id::fast, nullptr, "the fastest preset, the same as -0"},
    {0, "best", arg_kind::none, opt_id::best, nullptr, "the smallest preset, the same as -9"},
    {'e', "extreme", arg_kind::none, opt_id::extreme, nullptr,
     "slower compression for a slightly better ratio"},
    {'C', "check", arg_kind::required, opt_id::check, "CHECK",
     "check of .xz files: none, crc32, crc64 (default), sha256"},
    {'F', "format", arg_kind::required, opt_id::format, "FORMAT",
     "file format: auto (default), xz, lzma, lzip (decompress only), raw"},
    {'M', "memlimit", arg_kind::required, opt_id::memlimit, "LIMIT",
     "memory limit: 100M, 2G, 50% (of RAM); 0 or max: none"},
    {'T', "threads", arg_kind::required, opt_id::threads, "N",
     "worker threads; 0 (default): one per processor; 1: single-threaded"},
    {0, "block-size", arg_kind::required, opt_id::block_size, "SIZE",
     "compress in .xz Blocks of SIZE uncompressed bytes (e.g. 8M)"},
    {'S', "suffix", arg_kind::required, opt_id::suffix, ".SUF",
     "suffix instead of .xz (raw files need one)"},
    {0, "range", arg_kind::required, opt_id::range, "OFFSET[:LENGTH]",
     "with -d: only these bytes, verified, to stdout"},
    {0, "single-stream", arg_kind::none, opt_id::single_stream, nullptr,
     "decompress only the first .xz Stream and ignore what follows it"},
    {0, "ignore-check", arg_kind::none, opt_id::ignore_check, nullptr,
     "decompress without verifying the integrity check"},
    {0, "no-sparse", arg_kind::none, opt_id::no_sparse, nullptr,
     "write runs of zeros to decompressed files instead of leaving holes"},
    {0, "no-sync", arg_kind::none, opt_id::no_sync, nullptr,
     "do not flush output files to disk (faster, less safe)"},
    {0, "files", arg_kind::optional, opt_id::files, "FILE",
     "read the file names, one a line, from FILE (default: standard input)"},
    {0, "files0", arg_kind::optional, opt_id::files0, "FILE",
     "like --files, with each name ended by a null byte"},
    {'v', "verbose", arg_kind::none, opt_id::verbose, nullptr,
     "show progress and a summary; twice for more detail"},
    {'q', "quiet", arg_kind::none, opt_id::quiet, nullptr,
     "suppress warnings; twice to suppress errors too"},
    {0, "filters", arg_kind::required, opt_id::filters, "STRING",
     "custom filter chain, e.g. \"x86 lzma2:preset=9e\" (see --filters-help)"},
    {0, "x86", arg_kind::optional, opt_id::filter, "start=N", "x86 branch converter"},
    {0, "arm", arg_kind::optional, opt_id::filter, "start=N", "ARM branch converter"},
    {0, "armthumb", arg_kind::optional, opt_id::filter, "start=N", "ARM-Thumb branch converter"},
    {0, "arm64", arg_kind::optional, opt_id::filter, "start=N", "ARM64 branch converter"},
    {0, "powerpc", arg_kind::optional, opt_id::filter, "start=N", "PowerPC branch converter"},
    {0, "ia64", arg_kind::optional, opt_id::filter, "start=N", "IA-64 branch converter"},
    {0, "sparc", arg_kind::optional, opt_id::filter, "start=N", "SPARC branch converter"},
    {0, "riscv", arg_kind::optional, opt_id::filter, "start=N", "RISC-V branch converter"},
    {0, "delta", arg_kind::optional, opt_id::filter, "dist=N", "Delta filter (dist 1 to 256)"},
    {0, "lzma1", arg_kind::required, opt_id::filter, "OPTS", "LZMA1 (raw files only)"},
    {0, "lzma2", arg_kind::required, opt_id::filter, "OPTS",
     "LZMA2, e.g. preset=6e,dict=64MiB (filters join in order)"},
    {0, "filters-help", arg_kind::none, opt_id::filters_help, nullptr,
     "show the filters and their options and exit"},
    {'h', "help", arg_kind::none, opt_id::help, nullptr, "show this help and exit"},
    {'V', "version", arg_kind::none, opt_id::version, nullptr,
     "show the version (with -v the formats) and exit"},
    // Not for users: the table for the build, which makes the manual page and completion.
    {0, "dump-options", arg_kind::optional, opt_id::dump_options, "FILE", nullptr},
};

// Long options come back from getopt_long as this base plus their row index, so they cannot
// collide with a short option's character. For example --compress is row 0 and returns 256, --list
// is row 4 and returns 260.
constexpr int long_only_base = 256;

void print_help() {
    std::printf("Usage: %s [OPTION]... [FILE]...\n"
                "Compress or decompress FILEs in the .xz format (FILE becomes FILE.xz and back).\n"
                "With no FILE, or when FILE is -, read standard input and write standard "
                "output.\n\n",
                program_name());
    // Written by hand because the ten digit rows have no help text and the loop below skips them.
    std::printf("  -0 ... -9             preset (default 6): higher is smaller and slower\n");
    for (const option_row &row : option_table) {
        if (row.help == nullptr) continue;
        std::string left = "  ";
        if (row.short_name != 0) {
            left += '-';
            left += row.short_name;
            if (row.long_name != nullptr) left += ", ";
        } else {
            // As wide as "-z, ", so long names line up whether or not a short one precedes them.
            left += "    ";
        }
        if (row.long_name != nullptr) {
            left += "--";
            left += row.long_name;
            if (row.arg == arg_kind::required) {
                left += '=';
                left += row.arg_name;
            } else if (row.arg == arg_kind::optional) {
                left += "[=";
                left += row.arg_name;
                left += ']';
            }
        }
        // Descriptions start at column 24. "  -z, --compress" has 16 characters and is padded to
        // 24, while "      --range=OFFSET[:LENGTH]" has 29 and gets two spaces instead, so long
        // entries never run into their description.
        if (left.size() < 24)
            left.resize(24, ' ');
        else
            left += "  ";
        std::printf("%s%s\n", left.c_str(), row.help);
    }
    // This text is a printf format, so a literal percent sign in it has to be doubled even though
    // no arguments follow.
    std::printf(
        "\nSIZE, LIMIT, OFFSET and LENGTH are byte counts with an optional k, m or g (also K,\n"
        "KiB, KB, ...: powers of 1024), as in filter chains; -M also takes N%% of RAM.\n"
        "-l shows a line per file; -lv also each Stream and Block (lzip: each member), the\n"
        "memory needed with one thread and with the -T threads, whether every Block Header\n"
        "stores its sizes (so that threads can share the decoding) and the vuro version\n"
        "needed; -lvv adds each Block's Unpadded Size, memory and stored sizes. With --json\n"
        "-l and -lv give the same as JSON. With -r, decompressing, testing and listing take\n"
        "only files with a compressed suffix; compressing skips those with the suffix.\n"
        "\nOptions in the environment variable VURO_DEFAULTS come before the command "
        "line.\nExit status: 0 on success, 1 on an error, 2 when only warnings were "
        "shown.\n");
}

// `none` leaves the switch for the final return, so there is a result on each path, while the
// missing default lets a compiler warn about an enumerator that has no case.
const char *arg_kind_name(arg_kind kind) {
    switch (kind) {
    case arg_kind::none:
        break;
    case arg_kind::required:
        return "required";
    case arg_kind::optional:
        return "optional";
    }
    return "none";
}

// One line per option: what it does (rows with the same number are one option), short name,
// long name, argument (none, required, optional), argument name, help; separated by tabs, empty
// where there is none. Rows without help are aliases of the option's row with help.
bool dump_options(const char *path) {
    // A missing argument and "-" both select stdout. The path is therefore not null when opening
    // fails, and the error call below can use it.
    FILE *f = path == nullptr || std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "w");
    if (f == nullptr) {
        error(path, std::strerror(errno));
        return false;
    }
    for (const option_row &row : option_table) {
        if (row.id == opt_id::dump_options) continue;
        // The temporary std::string around the short name lives until the end of this full
        // expression, so its c_str() stays valid during the call.
        std::fprintf(f, "%d\t%s\t%s\t%s\t%s\t%s\n", static_cast<int>(row.id),
                     row.short_name != 0 ? std::string(1, row.short_name).c_str() : "",
                     row.long_name != nullptr ? row.long_name : "", arg_kind_name(row.arg),
                     row.arg_name != nullptr ? row.arg_name : "",
                     row.help != nullptr ? row.help : "");
    }
    // Buffered lines may reach the disk only when the file is closed, so the result of fclose
    // matters. stdout is not closed here, as it does not belong to this function.
    if (f != stdout && std::fclose(f) != 0) {
        error(path, std::string("write error: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Help and version text must reach its reader: a failed write is an error like any other.
int finish_stdout() {
    // fflush pushes out what is still buffered, and ferror catches a failure from an earlier
    // printf. In the second case errno may already be 0, and EIO then stands in so that the
    // message still names an error.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return EXIT_OK;
    error("(stdout)", std::string("write error: ") + std::strerror(errno != 0 ? errno : EIO));
    return EXIT_ERROR;
}

// The macro is fixed when the program is compiled and the function is asked at run time, so the
// two versions can differ when the library is a shared one. The formats line depends on the final
// verbosity, which is why parse_options calls this after all words are read.
void print_version() {
    std::printf("%s %s\nlibvuro %s\n", program_name(), VURO_VERSION_STRING, vuro_version_string());
    if (get_verbosity() >= V_VERBOSE) std::printf("formats: %s\n", supported_formats().c_str());
}

// Where the options being parsed come from: the command line, or VURO_DEFAULTS.
const char *g_option_source = nullptr;

// The result is false in every case, so a handler can report and fail in one statement: `return
// usage_error(...)`. While the defaults are being parsed the text is prefixed, as in
// "VURO_DEFAULTS: --format: unknown file format 'zip'".
bool usage_error(const std::string &text) {
    error("", g_option_source != nullptr ? std::string(g_option_source) + ": " + text : text);
    // -qq silences errors, and this hint with them.
    if (get_verbosity() >= V_ERROR)
        std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
    return false;
}

// Names must match exactly, including case, and `check` keeps its old value when none does. The
// numbers are the Check IDs stored in .xz files, which is why they have gaps.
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

// "alone" is accepted as a second name for lzma, though the help does not list it. `format` is
// left as it was when the name is unknown.
bool parse_format(const char *arg, file_format &format) {
    static constexpr struct {
        const char *name;
        file_format format;
    } formats[] = {{"auto", file_format::auto_detect}, {"xz", file_format::xz},
                   {"lzma", file_format::lzma},        {"alone", file_format::lzma},
                   {"lzip", file_format::lzip},        {"raw", file_format::raw}};
    for (const auto &f : formats) {
        if (std::strcmp(arg, f.name) == 0) {
            format = f.format;
            return true;
        }
    }
    return false;
}

// "OFFSET" or "OFFSET:LENGTH", each a size as parse_size reads it.
bool parse_range(const char *arg, cli_options &opts) {
    const std::string text = arg;
    const size_t colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text. "1M:64k" yields offset
    // 1048576 and length 65536; "100" yields offset 100 and length UINT64_MAX, meaning up to the
    // end. An empty part, as in ":5" or "5:", is refused by parse_size.
    std::optional<uint64_t> offset = parse_size(text.substr(0, colon));
    std::optional<uint64_t> length = UINT64_MAX;
    if (colon != std::string::npos) length = parse_size(text.substr(colon + 1));
    // Both parts are checked before `opts` is touched, so a bad range leaves no half-set fields.
    if (!offset || !length) return false;
    opts.has_range = true;
    opts.range_offset = *offset;
    opts.range_length = *length;
    // The range goes to standard output; the input file stays.
    opts.to_stdout = true;
    return true;
}

// Returns false after reporting a bad value; sets `leave` for options that end the program.
bool apply_option(const option_row &row, int short_char, const char *arg, cli_options &opts,
                  int &verbosity, std::optional<int> &leave) {
    // Options are applied in the order given, so for settings such as the operation, format or
    // level the last one wins. `arg` is null for options without an argument and may be null for
    // optional ones.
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
    case opt_id::list:
        opts.op = operation::list;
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
        // Works only for rows whose short name is a digit, since that character is the value: -7
        // gives '7' - '0' = 7.
        opts.level = static_cast<uint32_t>(short_char - '0');
        drop_filter_chain(opts);
        break;
    case opt_id::fast:
        opts.level = 0;
        drop_filter_chain(opts);
        break;
    case opt_id::best:
        opts.level = 9;
        drop_filter_chain(opts);
        break;
    case opt_id::single_stream:
        opts.single_stream = true;
        break;
    case opt_id::ignore_check:
        opts.ignore_check = true;
        break;
    case opt_id::no_sparse:
        opts.sparse = false;
        break;
    case opt_id::no_sync:
        opts.sync = false;
        break;
    case opt_id::files:
    case opt_id::files0:
        // A bare --files or --files0 means standard input. Only one list is kept, so a later use
        // of either replaces both the name and the terminator. The list is not read here but in
        // parse_options, after the other options are known.
        opts.name_list = arg != nullptr ? arg : "-";
        opts.name_list_end = row.id == opt_id::files0 ? '\0' : '\n';
        break;
    case opt_id::output:
        if (arg[0] == '\0') return usage_error("--output: the file name is empty");
        opts.output = arg;
        break;
    case opt_id::recursive:
        opts.recursive = true;
        break;
    case opt_id::json:
        opts.json = true;
        break;
    case opt_id::dump_options:
        // Setting `leave` to an exit code makes parse_words stop at once, so words after this
        // option are not looked at.
        leave = dump_options(arg) ? EXIT_OK : EXIT_ERROR;
        break;
    case opt_id::extreme:
        opts.extreme = true;
        drop_filter_chain(opts);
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
        std::optional<uint64_t> limit = parse_memlimit(arg, vuro_physmem());
        if (!limit) return usage_error(std::string("--memlimit: invalid limit '") + arg + "'");
        opts.memlimit = *limit;
        break;
    }
    case opt_id::threads: {
        char *end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(arg, &end, 10);
        // strtoul alone would skip leading blanks and take a sign, so the first character must be
        // a digit. The end pointer rejects trailing text such as "4x", and errno catches numbers
        // too large for unsigned long. 0 passes and means one thread per processor.
        if (arg[0] < '0' || arg[0] > '9' || *end != '\0' || errno != 0 || n > VURO_THREADS_MAX)
            return usage_error(std::string("--threads: invalid thread count '") + arg + "'");
        opts.threads = static_cast<uint32_t>(n);
        break;
    }
    case opt_id::block_size: {
        std::optional<uint64_t> size = parse_size(arg);
        // 0 is refused because in block_size it already means the encoder's default.
        if (!size || *size == 0)
            return usage_error(std::string("--block-size: invalid size '") + arg + "'");
        opts.block_size = *size;
        break;
    }
    case opt_id::suffix:
        // An empty string in opts.suffix stands for the format's own suffix, so it cannot be given
        // explicitly. A slash would make the suffix change the directory part of the output path
        // rather than only the file name.
        if (arg[0] == '\0' || std::strchr(arg, '/') != nullptr)
            return usage_error(std::string("--suffix: invalid suffix '") + arg + "'");
        opts.suffix = arg;
        break;
    case opt_id::range:
        if (!parse_range(arg, opts))
            return usage_error(std::string("--range: invalid range '") + arg + "'");
        break;
    case opt_id::verbose:
        ++verbosity;
        break;
    case opt_id::quiet:
        // Stops at V_SILENT, so surplus -q options are not saved up against a later -v.
        if (verbosity > V_SILENT) --verbosity;
        break;
    case opt_id::help:
        print_help();
        leave = finish_stdout();
        break;
    case opt_id::filters:
        // This result and that of add_filter go straight back to parse_words, which adds no
        // message of its own when it is false.
        return set_filter_chain(opts, arg);
    case opt_id::filter:
        // All filter rows share one id, so the row's long name is what tells --x86 from --delta.
        // The argument is null when an optional one is left out.
        return add_filter(opts, row.long_name, arg);
    case opt_id::filters_help:
        print_filters_help();
        leave = finish_stdout();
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
    // rfind with position 0 can match only at the start, so this is a prefix test. A name like
    // "unxz" selects decompression; "xzcat" takes the branch below and also writes to stdout.
    // Plain "cat" matches neither, as the name must be longer than three characters.
    if (name.rfind("un", 0) == 0) {
        opts.op = operation::decompress;
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, "cat") == 0) {
        opts.op = operation::decompress;
        opts.to_stdout = true;
    }
}

} // namespace

// Reads the digits, then a multiplier as a shift, then the optional letters, and requires the text
// to end there. For example "64MiB" gives 64 << 20 = 67108864.
std::optional<uint64_t> parse_size(const std::string &text) {
    // strtoull would skip leading blanks and accept a minus sign, turning "-1" into a huge value,
    // so a digit has to come first.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return std::nullopt;
    // The multipliers of the filter chain syntax: k, m or g in either case, then an optional
    // "i" and "B" ("64m", "64M", "64MiB", "64MB"); t for terabytes too, and a bare "B".
    unsigned shift = 0;
    const char *p = end;
    switch (*p) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    case 't':
    case 'T':
        shift = 40;
        break;
    default:
        break;
    }
    // The "i" counts only after a multiplier: "64Mi" is accepted but "5i" is not.
    if (shift != 0) {
        ++p;
        if (*p == 'i') ++p;
    }
    if (*p == 'B') ++p;
    if (*p != '\0') return std::nullopt;
    // Tests that no bits would be lost by the shift. With t the shift is 40 and the largest number
    // allowed is 16777215; "16777216t" would be 2^64 and is refused.
    if (value > (UINT64_MAX >> shift)) return std::nullopt;
    return static_cast<uint64_t>(value) << shift;
}

// "50%" with 8589934592 bytes of memory gives 4294967296. Text that is neither "max" nor a
// percentage is read as a plain size, so "0" also returns 0 and means no limit.
std::optional<uint64_t> parse_memlimit(const std::string &text, uint64_t physical_memory) {
    if (text == "max") return 0;
    if (!text.empty() && text.back() == '%') {
        const std::string number = text.substr(0, text.size() - 1);
        // Only digits may stand before the percent sign, which rejects "%", "-5%", "2.5%" and
        // "1k%".
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        errno = 0;
        const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
        // 0% is refused rather than returned, since 0 would switch the limit off.
        if (errno != 0 || value < 1 || value > 100) return std::nullopt;
        // Round down, but never to 0 which would mean "no limit".
        uint64_t limit = static_cast<uint64_t>(static_cast<double>(physical_memory) *
                                               static_cast<double>(value) / 100.0);
        return limit == 0 ? 1 : limit;
    }
    return parse_size(text);
}

namespace {

// The message for an option getopt_long refused; `arg` is the word it stopped at.
void report_bad_option(const char *arg, const std::string &short_opts) {
    // getopt_long leaves its reason in optopt. A long option that is known but misused with its
    // argument gives the value from long_opts, so "--keep=1" is 262 and leads back to row 6. A
    // short option gives its character, and an unknown or ambiguous long name gives 0.
    if (optopt >= long_only_base) {
        const option_row &row = option_table[optopt - long_only_base];
        usage_error(
            std::string("option '--") + row.long_name +
            (row.arg == arg_kind::none ? "' doesn't allow an argument" : "' requires an argument"));
    } else if (optopt != 0 && std::strchr(short_opts.c_str(), optopt) != nullptr) {
        // The character is one of ours, so the only thing getopt can object to is a missing
        // argument, as with -T as the last word.
        usage_error(std::string("option requires an argument -- '") + static_cast<char>(optopt) +
                    "'");
    } else if (optopt != 0) {
        usage_error(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
    } else {
        std::string word = arg != nullptr ? arg : "";
        // rfind from position 1 returns 1 exactly when the second character is a dash, so "--name"
        // loses both dashes and other words stay whole. The next line then cuts off "=value".
        std::string name = word.substr(word.rfind('-', 1) == 1 ? 2 : 0);
        name = name.substr(0, name.find('='));
        // getopt_long accepts unique abbreviations, so the table is searched for names that begin
        // with the word to tell the two failures apart. "--fo" fits force and format and is
        // ambiguous; "--foo" fits nothing and is unrecognized.
        int matches = 0;
        for (const option_row &row : option_table)
            if (row.long_name != nullptr &&
                std::strncmp(row.long_name, name.c_str(), name.size()) == 0)
                ++matches;
        usage_error(std::string("option '--") + name +
                    (matches > 1 ? "' is ambiguous" : "' is unrecognized"));
    }
}

// Parses one argument vector (argv[0] is skipped). File names are collected into `files`, or
// refused when `files` is null. Returns false after a usage error.
bool parse_words(int argc, char **argv, cli_options &opts, int &verbosity,
                 std::optional<int> &leave, std::vector<std::string> *files) {
    // getopt_long reorders the arguments so that options may follow file names.
    std::string short_opts;
    std::vector<option> long_opts;
    for (size_t i = 0; i < std::size(option_table); ++i) {
        const option_row &row = option_table[i];
        int has_arg = row.arg == arg_kind::required   ? required_argument
                      : row.arg == arg_kind::optional ? optional_argument
                                                      : no_argument;
        if (row.short_name != 0) {
            short_opts += row.short_name;
            // In getopt's syntax one colon marks a required argument and two an optional one.
            if (has_arg == required_argument) short_opts += ':';
            if (has_arg == optional_argument) short_opts += "::";
        }
        // The returned value carries the row index and not the opt_id, because rows that share an
        // id, such as the filters, must still be told apart.
        if (row.long_name != nullptr)
            long_opts.push_back(
                {row.long_name, has_arg, nullptr, long_only_base + static_cast<int>(i)});
    }
    // getopt_long finds the end of the array by this all-zero entry.
    long_opts.push_back({nullptr, 0, nullptr, 0});

    optind = 0; // a full restart of getopt, also for the second vector
    // Turns off getopt's own messages; report_bad_option writes them instead, so that they follow
    // the verbosity and name VURO_DEFAULTS as their source where that applies.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, short_opts.c_str(), long_opts.data(), nullptr);
        if (c == -1) break;
        const option_row *row = nullptr;
        if (c >= long_only_base) {
            row = &option_table[c - long_only_base];
            // From here on a long option looks like its short form, and c is 0 when it has none.
            c = row->short_name;
        } else if (c != '?' && c != ':') {
            for (const option_row &r : option_table)
                if (r.short_name == c) row = &r;
        }
        // Applied before each option so that its messages follow the -q and -v seen so far: "-qq
        // --foo" fails silently, while "--foo -qq" still prints the error.
        set_verbosity(verbosity);
        if (row == nullptr) {
            report_bad_option(optind > 0 && optind <= argc ? argv[optind - 1] : nullptr,
                              short_opts);
            return false;
        }
        if (!apply_option(*row, c, optarg, opts, verbosity, leave)) return false;
        // -1 is not an exit code but the mark left by --version, and parsing goes on after it.
        // Other values stop here with true, since leaving is no usage error; in "-h --foo" the bad
        // option is never reached.
        if (leave && *leave != -1) return true;
    }
    // The loop sets the verbosity before applying an option, so a -v or -q that came last takes
    // effect only here.
    set_verbosity(verbosity);
    // getopt_long has moved the file names behind the options by now, so they run from optind to
    // the end, together with whatever followed "--".
    for (int i = optind; i < argc; ++i) {
        if (files == nullptr) return usage_error(std::string("'") + argv[i] + "' is not an option");
        files->emplace_back(argv[i]);
    }
    return true;
}

// VURO_DEFAULTS split at white space, as an argument vector with a program name in front.
std::vector<std::string> default_words() {
    // The program name takes the place of argv[0], which getopt skips. A result of size 1
    // therefore means that there are no defaults. Quotes have no special meaning, so an argument
    // in the variable cannot contain white space.
    std::vector<std::string> words{program_name()};
    const char *env = std::getenv("VURO_DEFAULTS");
    if (env == nullptr) return words;
    std::string word;
    // The terminating null is handled as one more separator so that the last word is stored too,
    // and the loop breaks on it before p moves past the end.
    for (const char *p = env;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' ||
            *p == '\f') {
            // Leading, trailing and repeated separators give no empty words: " -9  -T 2" becomes
            // -9, -T and 2.
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

} // namespace

std::optional<int> parse_options(int argc, char **argv, cli_options &opts) {
    // Must come first, as apply_program_name and later messages read the stored name. The name is
    // applied before any option is parsed, so an explicit -z still overrides what it chose.
    set_program_name(argv[0]);
    apply_program_name(opts);

    // One counter and one `leave` serve both vectors: a -q on the command line takes back a -v
    // from VURO_DEFAULTS, and a -V in the defaults is still remembered after the command line is
    // read.
    int verbosity = V_WARNING;
    std::optional<int> leave;
    // The defaults come first, so that the command line can override them.
    std::vector<std::string> words = default_words();
    if (words.size() > 1) {
        std::vector<char *> vec;
        for (std::string &w : words)
            vec.push_back(w.data());
        // An argument vector ends with a null pointer, which is not counted in argc. The pointers
        // refer to the strings in `words`, so that vector must not change while they are in use.
        vec.push_back(nullptr);
        // Set only around this call, so that errors in the command line are not blamed on the
        // variable.
        g_option_source = "VURO_DEFAULTS";
        bool ok = parse_words(static_cast<int>(words.size()), vec.data(), opts, verbosity, leave,
                              nullptr);
        g_option_source = nullptr;
        if (!ok) return EXIT_ERROR;
        // A --help in the defaults ends the program before the command line is read.
        if (leave && *leave != -1) return leave;
    }
    if (!parse_words(argc, argv, opts, verbosity, leave, &opts.files)) return EXIT_ERROR;
    if (leave && *leave != -1) return leave;
    // What remains is the -1 mark: the version is printed now that the final verbosity is known.
    if (leave) {
        print_version();
        return finish_stdout();
    }
    if (opts.name_list) {
        if (!read_name_list(*opts.name_list, opts.name_list_end, opts.files)) return EXIT_ERROR;
    } else if (opts.files.empty()) {
        opts.files.emplace_back("-");
    }
    // compress is the default operation, so --range without -d is refused as well. These tests
    // wait until here because "--range=0:10 -d" is as valid as the reverse order.
    if (opts.has_range && opts.op == operation::compress) {
        usage_error("--range works only when decompressing (-d)");
        return EXIT_ERROR;
    }
    if (opts.json && opts.op != operation::list) {
        usage_error("--json works only with --list (-l)");
        return EXIT_ERROR;
    }
    if (opts.output && (opts.op == operation::list || opts.op == operation::test)) {
        usage_error("--output cannot be used with --list or --test");
        return EXIT_ERROR;
    }
    // parse_range turns on to_stdout by itself, so with a range that flag does not prove that -c
    // was given. The has_range test lets "-d --range=0:10 -o part" through, and "-c -o -" passes
    // because both name the same place.
    if (opts.output && *opts.output != "-" && opts.to_stdout && !opts.has_range) {
        usage_error("--output and --stdout cannot be used together");
        return EXIT_ERROR;
    }
    if (opts.output && *opts.output == "-") opts.to_stdout = true;
    // Runs last, when the options it is given have their final values from both vectors.
    if (!check_filter_chain(opts)) return EXIT_ERROR;
    return std::nullopt;
}

} // namespace cli
