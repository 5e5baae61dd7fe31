// Reading the Index of a seekable .xz file with the library's file-information decoder: the
// decoder says where it wants to read and this code reads there. Used by --list and --range.
#pragma once

#include <vuro.h>

#include <cstdint>
#include <string>

namespace cli {

// Opens `name` ("-": standard input) for reading by position. False after an error message
// under `shown`: the file cannot be opened, or it is not a regular file (a pipe or terminal
// cannot be read by position; `purpose` says what needed it, as in "listing").
bool open_seekable(const std::string &name, const std::string &shown, const char *purpose, int &fd,
                   uint64_t &size);

// Reads exactly `size` bytes at `offset`. False at end of file (errno 0) or on an error.
bool read_at(int fd, uint64_t offset, uint8_t *buf, size_t size);

// The combined Index of the .xz file open on `fd`, of `size` bytes; null after an error message
// under `shown`. `memlimit` 0 means none. The caller frees it with vuro_index_end.
// With quiet, failures are not reported (the caller only asks whether the Index can be read).
vuro_index *read_xz_index(int fd, uint64_t size, uint64_t memlimit, const std::string &shown,
                          bool quiet = false);

} // namespace cli
