/*
 * Maps file names between plain and compressed forms by their suffix. Compressing appends a suffix
 * and skips names that already have it; decompressing strips one, trying the --suffix value before
 * the table. A name that cannot be mapped gives a warning and std::nullopt, while
 * has_compressed_suffix() runs the same stripping silently.
 */
#include "names.h"

#include "codec.h"
#include "messages.h"

namespace cli {
namespace {

struct suffix_pair {
    const char *compressed;
    const char *plain; // what the suffix becomes when decompressing
    container format;
};

// .txz is the short form of .tar.xz; .tlz stands for .tar.lzma and for .tar.lz alike.
constexpr suffix_pair known_suffixes[] = {
    {".xz", "", container::xz},     {".txz", ".tar", container::xz},
    {".lzma", "", container::lzma}, {".tlz", ".tar", container::lzma},
    {".lz", "", container::lzip},   {".tlz", ".tar", container::lzip},
};

bool ends_with(const std::string &s, const std::string &suffix) {
    // Strictly longer, so a name that is nothing but the suffix does not match: ".xz" would
    // otherwise be stripped to an empty name.
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file name without directories, where suffixes are looked for.
bool base_ends_with(const std::string &path, const std::string &suffix) {
    // Without this cut "dir/.xz" would match and be stripped to "dir/".
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return ends_with(base, suffix);
}

} // namespace

std::optional<std::string> compressed_name(const std::string &name, const cli_options &opts) {
    const container c = encode_container(opts);
    // A given suffix replaces the table check: with --suffix=.foo, "a.xz" becomes "a.xz.foo".
    if (!opts.suffix.empty()) {
        if (base_ends_with(name, opts.suffix)) {
            warning(name, "already has '" + opts.suffix + "' suffix, skipping");
            return std::nullopt;
        }
        return name + opts.suffix;
    }
    if (c == container::raw) {
        warning(name, "raw data has no standard suffix; use --suffix=.SUF or --stdout, skipping");
        return std::nullopt;
    }
    for (const suffix_pair &s : known_suffixes) {
        // Suffixes of other formats do not count, so "a.lzma" compressed to .xz becomes
        // "a.lzma.xz".
        if (s.format == c && base_ends_with(name, s.compressed)) {
            warning(name, std::string("already has '") + s.compressed + "' suffix, skipping");
            return std::nullopt;
        }
    }
    return name + (c == container::lzma ? ".lzma" : ".xz");
}

namespace {

// The decompressed name, or std::nullopt when no suffix is known.
std::optional<std::string> strip_suffix(const std::string &name, const cli_options &opts) {
    if (!opts.suffix.empty() && base_ends_with(name, opts.suffix))
        return name.substr(0, name.size() - opts.suffix.size());
    // For raw data only the --suffix value can match.
    if (opts.format != file_format::raw) {
        for (const suffix_pair &s : known_suffixes) {
            if (!base_ends_with(name, s.compressed)) continue;
            // With a format asked for, only its own suffixes count.
            bool wanted =
                opts.format == file_format::auto_detect || s.format == encode_container(opts);
            // The search goes on because .tlz has two rows: when lzip is wanted, the lzma row is
            // passed over and the later one matches.
            if (!wanted) continue;
            // "a.txz" loses 4 characters and gains ".tar", giving "a.tar".
            return name.substr(0, name.size() - std::string(s.compressed).size()) + s.plain;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> decompressed_name(const std::string &name, const cli_options &opts) {
    std::optional<std::string> plain = strip_suffix(name, opts);
    if (!plain) warning(name, "unknown suffix, skipping (use --stdout, or --suffix=.SUF)");
    return plain;
}

bool has_compressed_suffix(const std::string &name, const cli_options &opts) {
    return strip_suffix(name, opts).has_value();
}

} // namespace cli
