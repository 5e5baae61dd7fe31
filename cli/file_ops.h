// Opening input files safely, and writing output files so that a complete file or nothing at
// all appears under the final name.
#pragma once

#include "options.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct input_file {
    std::string name; // as given; "-" is standard input
    int fd = -1;
    struct stat st {};
    bool via_link = false; // `name` is a symbolic link, followed because of -f

    bool is_stdin() const { return name == "-"; }
    // Size for progress figures, 0 when unknown.
    uint64_t size() const { return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0; }
};

// Opens `in.name`. Refuses (with a warning, returning false) what it must not touch: symbolic
// links unless forced or writing to stdout, directories, special files unless writing to stdout,
// and, when the input is to be removed afterwards, files with other hard links or with setuid,
// setgid or sticky bits unless forced.
bool open_input(input_file &in, const cli_options &opts, bool will_remove);
void close_input(input_file &in);

// After the output is safely in place: removes the input file, but only if its name still
// refers to the file that was read.
void remove_input(const input_file &in);

struct output_file {
    std::string name; // final name; empty for standard output
    std::string temp_name;
    int fd = -1;
};

// Makes a new temporary file (mode 0600, O_EXCL) in the directory of `name`. An existing `name`
// is an error unless `force`.
bool create_output(output_file &out, const std::string &name, bool force);

// Gives the output the input's permissions, owner and times, flushes it to disk, and renames
// it to its final name (never replacing an existing file unless `force`); `sync` false skips
// the flush to disk. On failure the temporary file is removed and false returned after an error
// message.
bool commit_output(output_file &out, const input_file &in, bool force, bool sync);

// Removes the temporary file (after an error or an interrupt).
void abort_output(output_file &out);

// Signal handlers that remove the current temporary file before the program dies.
void install_signal_handlers();

// 0 on success, else errno. Retries after EINTR and short writes.
int write_all(int fd, const uint8_t *buf, size_t size);
// Bytes read (0 at end of file), or -1 with errno set. Retries after EINTR.
ptrdiff_t read_some(int fd, uint8_t *buf, size_t size);

// Appends the names of a --files or --files0 list read from `path` ("-": standard input), each
// name ended by `end`; empty names are skipped. False after an error message.
bool read_name_list(const std::string &path, char end, std::vector<std::string> &names);

} // namespace cli
