// Parallel decoding of a seekable file made of pieces that decode on their own: lzip members
// (found from the file's end backwards, each trailer stating its member's size) and .xz Blocks
// (placed and sized by the file's Index). The decoder does no I/O: like the file-information
// decoder it asks the caller for input at other offsets with VURO_SEEK_NEEDED and the wanted
// offset in the stream's seek position, and when the whole file is in the input buffer it only
// moves the input position.
//
// The parallel path gives exactly what the single-threaded decoder gives. Whenever the file's
// layout cannot be read (another format, version-0 lzip members, trailing data, a damaged
// Index) the whole file goes to the ordinary decoder from offset 0; whenever a piece fails,
// the output before it has been delivered and the ordinary decoder takes over at the start of
// the unit holding the piece (the lzip member, the .xz Stream), its output up to the point
// already delivered being dropped. Its results, errors included, are then the caller's.
#pragma once

#include "core/common.h"

// Which files the decoder takes: lzip only, .xz only, or any of .xz, lzip and .lzma chosen by
// the first byte as the automatic decoder does.
enum piece_format : uint32_t {
    PIECE_FORMAT_LZIP = 0,
    PIECE_FORMAT_XZ = 1,
    PIECE_FORMAT_AUTO = 2,
};

// Input that cannot seek: the decoder never asks for a seek and works like the ordinary one.
constexpr uint64_t PIECE_FILE_SIZE_UNKNOWN = UINT64_MAX;

vuro_ret piece_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t *seek_pos,
                            const vuro_mt *options, uint64_t file_size, piece_format format);
