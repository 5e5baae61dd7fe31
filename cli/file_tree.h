// -r: the files under the directories named on the command line.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace cli {

// Replaces every directory among opts.files by the regular files under it, at any depth, in
// name order. Symbolic links are not followed, neither to files nor to directories, and other
// special files are left out. When decompressing, testing or listing, only names with a
// compressed suffix (.xz, .txz, .lzma, .tlz, .lz, or --suffix) are taken; when compressing,
// files that already have the target suffix stay in the list, to be skipped with a warning as
// single files are. Unreadable directories are reported as errors and the walk goes on.
void expand_directories(cli_options &opts);

} // namespace cli
