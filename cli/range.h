// vuro -d --range=OFFSET[:LENGTH]: random access into seekable .xz files.
#pragma once

#include "options.h"

#include <string>

namespace cli {

// Writes the bytes [opts.range_offset, + opts.range_length) of the data of `file` to standard
// output (nothing with -t), decoding only the Blocks that hold them. Errors are reported under
// the file's name.
void decode_range(const cli_options &opts, const std::string &file);

} // namespace cli
