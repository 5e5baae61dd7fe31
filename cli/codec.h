// The only place that starts the library's container coders: which format a file is in, and the
// encoder or decoder that the options ask for.
#pragma once

#include "options.h"

#include <vuro.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

enum class container { xz, lzma, lzip, raw, unknown };

const char *container_name(container c);

// Space-separated list for --version: "xz lzma lzip (decode only) raw".
std::string supported_formats();

// The format a compressed file is written in: auto means .xz.
container encode_container(const cli_options &opts);

// How many leading bytes detect_container wants to see (fewer at end of input is fine).
constexpr size_t detect_bytes = 13; // a whole .lzma header

// The container of data that starts with these bytes, as far as the requested format allows.
container detect_container(const uint8_t *head, size_t size, const cli_options &opts);

// Installs the encoder on `strm`. `memusage` receives the encoder's estimated memory need, or
// UINT64_MAX when unknown. `input_size` is the size of the data when known in advance (a regular
// file): a file smaller than the preset's dictionary gets the smallest dictionary that holds it.
vuro_ret start_encoder(vuro_stream &strm, const cli_options &opts, uint64_t &memusage,
                       uint64_t input_size = UINT64_MAX);

// Worker threads of the .xz decoder: -T N, with 0 meaning every usable processor.
uint32_t decoder_threads(const cli_options &opts);

// Memory the threaded .xz decoder may use for decoding in parallel: a quarter of physical
// memory, and no more than -M. Beyond it Blocks are decoded one at a time.
uint64_t threading_memlimit(const cli_options &opts);

// Installs a decoder for container `c`; `memlimit` 0 means none.
vuro_ret start_decoder(vuro_stream &strm, const cli_options &opts, container c, uint64_t memlimit);
// For a regular file open on fd: lzip members and the Blocks of a .xz file whose Index reads
// cleanly are found ahead and decoded in parallel; the decoder then asks for input by position
// (VURO_SEEK_NEEDED) and decodes the whole file. VURO_FORMAT_ERROR when start_decoder is the
// one to use for this file.
vuro_ret start_seekable_decoder(vuro_stream &strm, const cli_options &opts, container c,
                                uint64_t memlimit, int fd, uint64_t file_size);

} // namespace cli
