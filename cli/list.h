// vuro --list: what .xz files contain, read from their Indexes and headers without decoding.
#pragma once

#include "options.h"

namespace cli {

// Lists every file of opts.files on standard output: one line per file and a totals line for
// several files; with -v a section per Stream and per Block. Errors are reported per file.
void list_files(const cli_options &opts);

} // namespace cli
