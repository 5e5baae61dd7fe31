// vuro --list: what .xz, lzip and .lzma files contain, read from their Indexes, trailers and
// headers without decoding.
#pragma once

#include "options.h"

namespace cli {

// Lists every file of opts.files on standard output: one line per file and a totals line for
// several files; with -v a section per file with each Stream and Block (lzip: each member), the
// memory needed and the reader version; with -vv more columns per Block. With --json all of it
// is one JSON document instead. Errors are reported per file.
void list_files(const cli_options &opts);

} // namespace cli
