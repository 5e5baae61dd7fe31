// Output file names from input file names: FILE -> FILE.xz when compressing and back.
#pragma once

#include "options.h"

#include <optional>
#include <string>

namespace cli {

// The name of the compressed file, or std::nullopt after a warning (the name already has the
// format's suffix, or no suffix is known for the format).
std::optional<std::string> compressed_name(const std::string &name, const cli_options &opts);

// The name of the decompressed file, or std::nullopt after a warning (unknown suffix).
std::optional<std::string> decompressed_name(const std::string &name, const cli_options &opts);

// Whether decompressing would know an output name for `name` (a compressed suffix of a format
// that may be read, or --suffix), without a warning.
bool has_compressed_suffix(const std::string &name, const cli_options &opts);

} // namespace cli
