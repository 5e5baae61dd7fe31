// Moves one file through a vuro_stream: reads input, runs vuro_code, writes output, and turns
// the library's results into messages.
#pragma once

#include "file_ops.h"
#include "progress.h"

#include <vuro.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

struct coding_job {
    input_file *in = nullptr;
    int out_fd = -1;       // -1: discard the output (testing)
    std::string out_shown; // name of the output in messages
    bool decoding = false;
    bool raw = false;      // raw or .lzma data: anything after the end of the data is an error
    uint64_t memlimit = 0; // for messages only; 0 means none
    progress_meter *meter = nullptr;
    // Runs of zeros become holes instead of written blocks (a new regular output file).
    bool sparse = false;
    // .xz read one Stream at a time, so that padding, further Streams and trailing garbage are
    // told apart here: `opts` restarts the decoder for each Stream. With `single_stream` the
    // first Stream ends the file and whatever follows is ignored.
    const cli_options *opts = nullptr;
    bool xz_streams = false;
    bool single_stream = false;
    // The decoder reads the whole file and asks for input by position (VURO_SEEK_NEEDED).
    bool seekable = false;
    // Compressing .xz on this thread: a full flush after every this many input bytes starts a
    // new Block, so that Blocks have the same size as the threaded encoder's. 0: no flushes.
    uint64_t block_size = 0;
};

// Buffers shared by every file. The input buffer may already hold `prefetched` bytes.
struct io_buffers {
    static constexpr size_t size = 1 << 20;
    uint8_t *in = nullptr;
    uint8_t *out = nullptr;
    size_t prefetched = 0;
    bool in_eof = false;
    // Totals of the Streams finished before the one on the handle (the handle's own totals
    // start again with each Stream).
    uint64_t done_in = 0;
    uint64_t done_out = 0;
    bool ends_in_hole = false; // the last bytes of a sparse output were skipped, not written
};

// Fills `buf.in` with at least `want` bytes unless the input ends first. False after a read
// error (reported).
bool prefetch(input_file &in, io_buffers &buf, size_t want);

// Runs the installed coder to the end. Returns true on success; on failure the reason has been
// reported under the input's name.
bool run_coder(vuro_stream &strm, const coding_job &job, io_buffers &buf);

// Copies the input through unchanged (decompressing with --stdout --force data that is not
// compressed, like cat).
bool copy_through(const coding_job &job, io_buffers &buf);

// A memory limit for messages: whole MiB when it is one, else the size with its unit.
std::string memlimit_text(uint64_t limit);

// Words for a library result, for messages.
std::string describe(vuro_ret ret, bool decoding);

} // namespace cli
