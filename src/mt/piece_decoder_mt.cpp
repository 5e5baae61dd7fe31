// Coordinator of the parallel decoding of seekable lzip and .xz files; see piece_decoder_mt.h.
//
// Steps: read the layout (lzip: every member's trailer and header, from the end backwards; .xz:
// the combined Index through the file-information decoder), then for each piece in file order
// copy its bytes into an input buffer and hand it to the pool, while the finished pieces' output
// goes to the caller in order. A piece too large for memlimit_threading is decoded on this
// thread once everything before it has been delivered. Any failure hands over to the ordinary
// decoder (the fall-back), which then decides the results.
#include "mt/piece_decoder_mt.h"

#include "formats/format_common.h"
#include "mt/piece_pool.h"
#include "xz/block_piece_decoder.h"
#include "xz/stream_coders.h"

namespace {

enum piece_step : uint32_t {
    STEP_DETECT = 0,
    STEP_DISCOVER = 1,
    STEP_NEXT = 2,
    STEP_PROBE = 3,
    STEP_ADMIT = 4,
    STEP_FILL = 5,
    STEP_DIRECT = 6,
    STEP_DRAIN = 7,
    STEP_FALLBACK_SEEK = 8,
    STEP_FALLBACK = 9,
    STEP_AWAIT_FINISH = 10,
    STEP_END = 11,
};

enum lzip_scan_step : uint32_t {
    SCAN_LAST_TRAILER = 0,
    SCAN_BOUNDARY = 1,
};

constexpr size_t LZIP_HEADER_SIZE = 6;
constexpr size_t LZIP_TRAILER_SIZE = 20;
// Header, the shortest LZMA data (range coder start and end marker) and trailer.
constexpr uint64_t LZIP_MEMBER_MIN = LZIP_HEADER_SIZE + 5 + LZIP_TRAILER_SIZE;
constexpr uint8_t XZ_FIRST_BYTE = 0xFD;
constexpr uint8_t LZIP_FIRST_BYTE = 'L';

// Sizes above this are never given to a worker: their buffers could not be allocated, and
// the memory sums stay far from overflowing.
constexpr uint64_t THREADED_SIZE_MAX = uint64_t(1) << 48;
// Fixed charge for the two buffers of a piece in the accounting.
constexpr uint64_t PIECE_BUFFERS_CHARGE = 128;

struct lzip_member {
    uint64_t start;
    uint64_t size;
    uint64_t out_size;
    uint32_t dict_size;
};

// One piece as the layout describes it.
struct file_piece {
    uint64_t offset;
    uint64_t in_size;
    uint64_t out_size;
    // Start of the unit (lzip member, .xz Stream) the ordinary decoder restarts from when this
    // piece fails; whether the piece is the unit's first.
    uint64_t unit_offset;
    bool unit_start;
    uint64_t decoder_memory;
    vuro_check check;
    vuro_vli unpadded_size;
    // Its buffers could not be allocated: decoded on the caller's thread instead.
    bool direct;
    // No piece follows.
    bool last;
};

// Reads size bytes at a file offset into a buffer, across calls.
struct file_reader {
    uint64_t offset;
    size_t size;
    size_t fill;
    bool positioned;
};

// What one coding call knows about the caller's input: in[i] is file offset base + i.
struct call_input {
    const uint8_t *in;
    size_t *in_pos;
    size_t in_size;
    size_t in_start;
    uint64_t base;
    bool known;
    uint64_t *seek_pos;

    // Moves to file offset target: inside this call's bytes only the input position moves,
    // otherwise the caller is asked to seek. True when the caller must seek.
    bool seek_to(uint64_t target) {
        if (known && target >= base + in_start && target <= base + in_size) {
            *in_pos = static_cast<size_t>(target - base);
            return false;
        }
        *seek_pos = target;
        *in_pos = in_size;
        // From now on in[in_size] stands for the target; nothing more is read in this call.
        base = target - in_size;
        known = true;
        return true;
    }
};

struct piece_decoder {
    piece_step sequence;
    piece_format format;
    bool detect;
    uint64_t file_size;
    uint64_t *seek_pos;
    vuro_mt options;
    bool concatenated;
    bool ignore_check;
    bool tell_no_check;
    bool tell_unsupported_check;
    bool tell_any_check;
    uint64_t memlimit_threading;
    uint64_t memlimit_stop;

    // File offset of the caller's next input byte after the last call.
    uint64_t current_pos;
    bool position_known;

    file_reader reader;
    uint8_t scratch[LZIP_HEADER_SIZE + LZIP_TRAILER_SIZE];

    // lzip layout, last member first.
    lzip_member *members;
    size_t member_count;
    size_t member_capacity;
    size_t next_member;
    lzip_scan_step scan;
    lzip_member found;

    // .xz layout.
    coder_node info_decoder;
    vuro_index *index;
    vuro_index_iter iter;
    vuro_vli last_stream;
    vuro_check stream_check;

    // The piece being set up, with its buffers until it is submitted.
    file_piece piece;
    uint8_t *piece_input;
    uint8_t *piece_output;
    size_t piece_fill;
    bool piece_positioned;

    piece_pool pool;
    bool pool_ready;
    // Bytes of the oldest pool piece's output already delivered.
    size_t read_pos;
    // The unit being delivered and its bytes delivered so far.
    uint64_t unit_offset;
    uint64_t unit_delivered;

    // A piece decoded on this thread.
    coder_node direct;
    uint64_t direct_in;
    uint64_t direct_out;
    uint64_t direct_memory;

    // A failure found before the pool had delivered everything before it.
    bool failure_pending;
    coder_node fallback;
    uint64_t fallback_offset;
    uint64_t discard;
    bool swallow_notice;
    bool await_finish;

    uint32_t timeout;
    bool deadline_set;
    timespec deadline;

    uint64_t progress_in;
    uint64_t progress_out;

    size_t header_pos;
    uint8_t header[VURO_BLOCK_HEADER_SIZE_MAX];
};

vuro_ret file_read(piece_decoder *coder, call_input &input, uint8_t *buf) {
    file_reader &r = coder->reader;
    if (!r.positioned) {
        r.positioned = true;
        if (input.seek_to(r.offset)) return VURO_SEEK_NEEDED;
    }
    buf_copy(input.in, input.in_pos, input.in_size, buf, &r.fill, r.size);
    return r.fill < r.size ? VURO_OK : VURO_STREAM_END;
}

void read_start(piece_decoder *coder, uint64_t offset, size_t size) {
    coder->reader = {offset, size, 0, false};
}

// ---- Pieces -------------------------------------------------------------------------------

vuro_ret lzip_piece_init(coder_node *node, const vuro_allocator *allocator, const pool_piece *p) {
    return lzip_decoder_init(node, allocator, UINT64_MAX, p->flags);
}

vuro_ret xz_piece_init(coder_node *node, const vuro_allocator *allocator, const pool_piece *p) {
    return block_piece_decoder_init(node, allocator, p->check, (p->flags & VURO_IGNORE_CHECK) != 0,
                                    p->unpadded_size, p->output_size);
}

void piece_describe(const piece_decoder *coder, pool_piece *p) {
    p->init = coder->format == PIECE_FORMAT_LZIP ? lzip_piece_init : xz_piece_init;
    p->flags = coder->ignore_check ? VURO_IGNORE_CHECK : 0;
    p->check = coder->piece.check;
    p->unpadded_size = coder->piece.unpadded_size;
    p->input_size = static_cast<size_t>(coder->piece.in_size);
    p->output_size = static_cast<size_t>(coder->piece.out_size);
    p->unit_offset = coder->piece.unit_offset;
    p->unit_start = coder->piece.unit_start;
}

void piece_buffers_free(piece_decoder *coder, const vuro_allocator *allocator) {
    coder_free(coder->piece_input, allocator);
    coder_free(coder->piece_output, allocator);
    coder->piece_input = nullptr;
    coder->piece_output = nullptr;
}

void release_piece(pool_piece *p, void *ctx) {
    const auto *allocator = static_cast<const vuro_allocator *>(ctx);
    coder_free(p->input, allocator);
    coder_free(p->output, allocator);
    p->input = nullptr;
    p->output = nullptr;
}

void layout_free(piece_decoder *coder, const vuro_allocator *allocator) {
    coder_free(coder->members, allocator);
    coder->members = nullptr;
    coder->member_count = 0;
    coder->member_capacity = 0;
    node_end(&coder->info_decoder, allocator);
    vuro_index_end(coder->index, allocator);
    coder->index = nullptr;
}

// ---- Fall-back ----------------------------------------------------------------------------

// Hands the rest of the file from offset on to the ordinary decoder, dropping the first discard
// bytes of its output (already delivered).
void fallback_start(piece_decoder *coder, const vuro_allocator *allocator, uint64_t offset,
                    uint64_t discard) {
    if (coder->pool_ready)
        pool_cancel(&coder->pool, release_piece, const_cast<vuro_allocator *>(allocator));
    piece_buffers_free(coder, allocator);
    node_end(&coder->direct, allocator);
    coder->read_pos = 0;
    coder->fallback_offset = offset;
    coder->discard = discard;
    coder->failure_pending = false;
    coder->sequence = STEP_FALLBACK_SEEK;
}

vuro_ret fallback_init(piece_decoder *coder, const vuro_allocator *allocator) {
    const uint32_t flags = coder->options.flags;
    const bool whole = coder->fallback_offset == 0;
    // Past offset 0 the notices of the unit restarted from have been given already.
    coder->swallow_notice = !whole;
    coder->await_finish = false;
    if (coder->format == PIECE_FORMAT_LZIP) {
        if (whole && coder->detect)
            return format_auto_decoder_init(&coder->fallback, allocator, coder->memlimit_stop,
                                            flags);
        coder->await_finish = coder->detect && coder->concatenated;
        if (whole)
            return lzip_decoder_init(&coder->fallback, allocator, coder->memlimit_stop, flags);
        return lzip_decoder_init_after_member(&coder->fallback, allocator, coder->memlimit_stop,
                                              flags);
    }
    if (coder->format == PIECE_FORMAT_XZ) {
        coder->await_finish = coder->detect && coder->concatenated;
        vuro_mt mt = coder->options;
        mt.memlimit_stop = coder->memlimit_stop;
        mt.memlimit_threading = coder->memlimit_threading;
        return stream_decoder_mt_init(&coder->fallback, allocator, &mt);
    }
    return format_auto_decoder_init(&coder->fallback, allocator, coder->memlimit_stop, flags);
}

// ---- Delivery -----------------------------------------------------------------------------

// Copies the output of finished pieces to the caller in order. With wait, blocks until the
// oldest piece is done (once per call of this function; the deadline of a timeout ends the
// wait with VURO_TIMED_OUT). A failed piece starts the fall-back: the result is VURO_OK and
// the sequence has changed.
vuro_ret deliver(piece_decoder *coder, const vuro_allocator *allocator, uint8_t *out,
                 size_t *out_pos, size_t out_size, bool wait) {
    while (true) {
        const bool may_wait = wait && *out_pos < out_size;
        if (may_wait && coder->timeout != 0 && !coder->deadline_set) {
            coder->deadline = pool_deadline(&coder->pool, coder->timeout);
            coder->deadline_set = true;
        }
        bool timed_out = false;
        pool_piece *p = pool_front_done(
            &coder->pool, may_wait, coder->timeout != 0 ? &coder->deadline : nullptr, &timed_out);
        if (p == nullptr) return timed_out ? VURO_TIMED_OUT : VURO_OK;
        if (coder->read_pos == 0 && p->unit_start) {
            coder->unit_offset = p->unit_offset;
            coder->unit_delivered = 0;
        }
        if (p->result != VURO_STREAM_END) {
            fallback_start(coder, allocator, p->unit_offset,
                           p->unit_start ? 0 : coder->unit_delivered);
            return VURO_OK;
        }
        const size_t n = my_min(out_size - *out_pos, p->output_size - coder->read_pos);
        if (n > 0) std::memcpy(out + *out_pos, p->output + coder->read_pos, n);
        *out_pos += n;
        coder->read_pos += n;
        coder->unit_delivered += n;
        coder->progress_out += n;
        if (coder->read_pos < p->output_size) return VURO_OK;
        coder->progress_in += p->input_size;
        release_piece(p, const_cast<vuro_allocator *>(allocator));
        pool_pop(&coder->pool);
        coder->read_pos = 0;
        wait = false;
    }
}

// ---- Layout -------------------------------------------------------------------------------

// The member ending at scan_end as its trailer tells; false when the trailer cannot be one.
bool lzip_trailer_read(piece_decoder *coder, const uint8_t *trailer, uint64_t end) {
    const uint64_t size = read64le(trailer + 12);
    if (size < LZIP_MEMBER_MIN || size > end) return false;
    coder->found.start = end - size;
    coder->found.size = size;
    coder->found.out_size = read64le(trailer + 4);
    return true;
}

void lzip_boundary_read_start(piece_decoder *coder) {
    const uint64_t start = coder->found.start;
    if (start >= LZIP_TRAILER_SIZE)
        read_start(coder, start - LZIP_TRAILER_SIZE, LZIP_TRAILER_SIZE + LZIP_HEADER_SIZE);
    else
        read_start(coder, start, LZIP_HEADER_SIZE);
}

// Reads the members from the end backwards. VURO_STREAM_END when all are known, VURO_OK and
// VURO_SEEK_NEEDED as usual, VURO_MEM_ERROR, VURO_FORMAT_ERROR when the layout cannot be read
// this way.
vuro_ret lzip_discover(piece_decoder *coder, const vuro_allocator *allocator, call_input &input) {
    while (true) {
        switch (coder->scan) {
        case SCAN_LAST_TRAILER: {
            const vuro_ret ret = file_read(coder, input, coder->scratch);
            if (ret != VURO_STREAM_END) return ret;
            if (!lzip_trailer_read(coder, coder->scratch, coder->file_size))
                return VURO_FORMAT_ERROR;
            lzip_boundary_read_start(coder);
            coder->scan = SCAN_BOUNDARY;
            break;
        }
        case SCAN_BOUNDARY: {
            const vuro_ret ret = file_read(coder, input, coder->scratch);
            if (ret != VURO_STREAM_END) return ret;
            const uint64_t start = coder->found.start;
            const uint8_t *header =
                coder->scratch + (start >= LZIP_TRAILER_SIZE ? LZIP_TRAILER_SIZE : 0);
            // Only version 1 states the member size that leads to the member before.
            if (std::memcmp(header, "LZIP", 4) != 0 || header[4] != 1) return VURO_FORMAT_ERROR;
            coder->found.dict_size = lzip_dict_size_decode(header[5]);
            if (coder->found.dict_size == 0) return VURO_FORMAT_ERROR;
            if (coder->member_count == coder->member_capacity) {
                const size_t capacity =
                    coder->member_capacity == 0 ? 64 : coder->member_capacity * 2;
                auto *grown = static_cast<lzip_member *>(
                    coder_alloc(capacity * sizeof(lzip_member), allocator));
                if (grown == nullptr) return VURO_MEM_ERROR;
                if (coder->member_count != 0)
                    std::memcpy(grown, coder->members, coder->member_count * sizeof(lzip_member));
                coder_free(coder->members, allocator);
                coder->members = grown;
                coder->member_capacity = capacity;
            }
            coder->members[coder->member_count++] = coder->found;
            if (start == 0) {
                coder->next_member = coder->member_count;
                return VURO_STREAM_END;
            }
            if (!lzip_trailer_read(coder, coder->scratch, start)) return VURO_FORMAT_ERROR;
            lzip_boundary_read_start(coder);
            break;
        }
        }
    }
}

vuro_ret xz_discover(piece_decoder *coder, const vuro_allocator *allocator, call_input &input,
                     vuro_action action) {
    size_t dummy = 0;
    const vuro_ret ret =
        coder->info_decoder.code(coder->info_decoder.coder, allocator, input.in, input.in_pos,
                                 input.in_size, nullptr, &dummy, 0, action);
    if (ret == VURO_SEEK_NEEDED) {
        input.base = *coder->seek_pos - input.in_size;
        input.known = true;
        return ret;
    }
    if (ret != VURO_STREAM_END) return ret;
    node_end(&coder->info_decoder, allocator);
    vuro_index_iter_init(&coder->iter, coder->index);
    coder->last_stream = 0;
    return VURO_STREAM_END;
}

// The next piece in file order into coder->piece; false at the end. *notice gets what the
// caller is told before the piece (VURO_OK: nothing).
bool next_piece(piece_decoder *coder, vuro_ret *notice) {
    *notice = VURO_OK;
    file_piece &p = coder->piece;
    if (coder->format == PIECE_FORMAT_LZIP) {
        if (coder->next_member == 0) return false;
        const lzip_member &m = coder->members[--coder->next_member];
        p.offset = m.start;
        p.in_size = m.size;
        p.out_size = m.out_size;
        p.unit_offset = m.start;
        p.unit_start = true;
        p.decoder_memory = payload_decoder_memusage(m.dict_size);
        p.check = VURO_CHECK_CRC32;
        p.unpadded_size = 0;
        p.direct = false;
        p.last = coder->next_member == 0;
        if (coder->tell_any_check) *notice = VURO_GET_CHECK;
        return true;
    }
    while (true) {
        if (vuro_index_iter_next(&coder->iter, VURO_INDEX_ITER_ANY)) return false;
        const bool new_stream = coder->iter.stream.number != coder->last_stream;
        if (new_stream) {
            coder->last_stream = coder->iter.stream.number;
            coder->stream_check = coder->iter.stream.flags->check;
            *notice = stream_check_notice(coder->stream_check, coder->tell_no_check,
                                          coder->tell_unsupported_check, coder->tell_any_check);
        }
        if (coder->iter.stream.block_count == 0) {
            if (*notice != VURO_OK) return true; // told; no piece (in_size 0 marks that)
            continue;
        }
        p.offset = coder->iter.block.compressed_file_offset;
        p.in_size = coder->iter.block.total_size;
        p.out_size = coder->iter.block.uncompressed_size;
        p.unit_offset = coder->iter.stream.compressed_offset;
        p.unit_start = coder->iter.block.number_in_stream == 1;
        p.decoder_memory = 0;
        p.check = coder->stream_check;
        p.unpadded_size = coder->iter.block.unpadded_size;
        p.direct = false;
        vuro_index_iter ahead = coder->iter;
        p.last = vuro_index_iter_next(&ahead, VURO_INDEX_ITER_BLOCK);
        return true;
    }
}

// ---- Coding -------------------------------------------------------------------------------

uint64_t piece_memory(const file_piece &p) {
    return p.in_size + p.out_size + p.decoder_memory + PIECE_BUFFERS_CHARGE;
}

bool piece_threadable(const piece_decoder *coder, const file_piece &p) {
    // One worker would only add buffers: on this thread the output streams through.
    return coder->options.threads > 1 && p.in_size <= THREADED_SIZE_MAX &&
           p.out_size <= THREADED_SIZE_MAX && piece_memory(p) <= coder->memlimit_threading;
}

vuro_ret piece_code(piece_decoder *coder, const vuro_allocator *allocator, call_input &input,
                    uint8_t *out, size_t *out_pos, size_t out_size, vuro_action action) {
    const uint8_t *in = input.in;
    size_t *in_pos = input.in_pos;
    const size_t in_size = input.in_size;
    while (true) {
        switch (coder->sequence) {
        case STEP_DETECT: {
            if (*in_pos >= in_size) return VURO_OK;
            if (coder->detect) {
                const uint8_t first = in[*in_pos];
                coder->format = first == XZ_FIRST_BYTE     ? PIECE_FORMAT_XZ
                                : first == LZIP_FIRST_BYTE ? PIECE_FORMAT_LZIP
                                                           : PIECE_FORMAT_AUTO;
            }
            // Only whole files of members or Streams are laid out in advance.
            if (coder->format == PIECE_FORMAT_AUTO || !coder->concatenated ||
                coder->file_size == PIECE_FILE_SIZE_UNKNOWN) {
                fallback_start(coder, allocator, 0, 0);
                break;
            }
            coder->sequence = STEP_DISCOVER;
            if (coder->format == PIECE_FORMAT_LZIP) {
                if (coder->file_size < LZIP_MEMBER_MIN) {
                    fallback_start(coder, allocator, 0, 0);
                    break;
                }
                coder->scan = SCAN_LAST_TRAILER;
                read_start(coder, coder->file_size - LZIP_TRAILER_SIZE, LZIP_TRAILER_SIZE);
            } else {
                const vuro_ret ret = file_info_decoder_node_init(
                    &coder->info_decoder, allocator, coder->seek_pos, &coder->index,
                    coder->memlimit_stop, coder->file_size);
                if (ret != VURO_OK) return ret;
            }
            break;
        }

        case STEP_DISCOVER: {
            const vuro_ret ret = coder->format == PIECE_FORMAT_LZIP
                                     ? lzip_discover(coder, allocator, input)
                                     : xz_discover(coder, allocator, input, action);
            if (ret == VURO_OK || ret == VURO_SEEK_NEEDED || ret == VURO_MEM_ERROR) return ret;
            if (ret != VURO_STREAM_END) {
                layout_free(coder, allocator);
                fallback_start(coder, allocator, 0, 0);
                break;
            }
            const vuro_ret pool_ret = pool_init(&coder->pool, allocator, coder->options.threads);
            if (pool_ret != VURO_OK) return pool_ret;
            coder->pool_ready = true;
            coder->sequence = STEP_NEXT;
            break;
        }

        case STEP_NEXT: {
            vuro_ret notice;
            if (!next_piece(coder, &notice)) {
                coder->sequence = STEP_DRAIN;
                break;
            }
            if (coder->format == PIECE_FORMAT_XZ && coder->iter.stream.block_count == 0)
                return notice; // a Stream without Blocks: only its notice
            coder->sequence = coder->format == PIECE_FORMAT_XZ ? STEP_PROBE : STEP_ADMIT;
            coder->header_pos = 0;
            read_start(coder, coder->piece.offset, 1);
            if (notice != VURO_OK) return notice;
            break;
        }

        case STEP_PROBE: {
            // The filters, and so the decoder's memory, are named only in the Block Header.
            vuro_ret ret = file_read(coder, input, coder->header);
            if (ret != VURO_STREAM_END) return ret;
            if (coder->reader.size == 1) {
                const uint32_t size = vuro_block_header_size_decode(coder->header[0]);
                if (coder->header[0] == 0x00 || size > coder->piece.in_size) {
                    coder->failure_pending = true;
                    coder->sequence = STEP_DRAIN;
                    break;
                }
                read_start(coder, coder->piece.offset, size);
                break;
            }
            vuro_block block;
            std::memset(&block, 0, sizeof(block));
            vuro_filter filters[VURO_FILTERS_MAX + 1];
            ret = block_piece_header_read(&block, filters, coder->header, coder->piece.check,
                                          coder->piece.unpadded_size, coder->piece.out_size,
                                          allocator);
            if (ret == VURO_MEM_ERROR) return ret;
            if (ret == VURO_OK) {
                coder->piece.decoder_memory = vuro_raw_decoder_memusage(filters);
                vuro_filters_free(filters, allocator);
            }
            if (ret != VURO_OK || coder->piece.decoder_memory == UINT64_MAX) {
                coder->failure_pending = true;
                coder->sequence = STEP_DRAIN;
                break;
            }
            coder->sequence = STEP_ADMIT;
        }
            [[fallthrough]];

        case STEP_ADMIT: {
            const file_piece &p = coder->piece;
            // The last piece with nothing before it in flight gains nothing from a worker: on
            // this thread it needs no buffers and its output flows at once.
            const bool threaded =
                !p.direct && piece_threadable(coder, p) && !(p.last && pool_empty(&coder->pool));
            if (p.decoder_memory > coder->memlimit_stop || !threaded) {
                // Everything before the piece goes out first.
                const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, true);
                if (ret != VURO_OK) return ret;
                if (coder->sequence != STEP_ADMIT) break; // a failure: the fall-back goes on
                if (!pool_empty(&coder->pool)) {
                    if (*out_pos == out_size) return VURO_OK;
                    break;
                }
                if (p.decoder_memory > coder->memlimit_stop) return VURO_MEMLIMIT_ERROR;
                coder->sequence = STEP_DIRECT;
                coder->piece_positioned = false;
                coder->direct_in = 0;
                coder->direct_out = 0;
                if (p.unit_start) {
                    coder->unit_offset = p.unit_offset;
                    coder->unit_delivered = 0;
                }
                pool_piece desc;
                std::memset(&desc, 0, sizeof(desc));
                piece_describe(coder, &desc);
                const vuro_ret init = desc.init(&coder->direct, allocator, &desc);
                if (init != VURO_OK) return init;
                coder->direct_memory = p.decoder_memory;
                break;
            }
            if (!pool_has_room(&coder->pool) ||
                pool_memory(&coder->pool) + piece_memory(p) > coder->memlimit_threading) {
                const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, true);
                if (ret != VURO_OK) return ret;
                if (coder->sequence != STEP_ADMIT) break; // a failure: the fall-back goes on
                if (*out_pos == out_size) return VURO_OK;
                break;
            }
            coder->piece_input =
                static_cast<uint8_t *>(coder_alloc(static_cast<size_t>(p.in_size), allocator));
            coder->piece_output =
                static_cast<uint8_t *>(coder_alloc(static_cast<size_t>(p.out_size), allocator));
            if (coder->piece_input == nullptr || coder->piece_output == nullptr) {
                // Sizes this large are often lies of a damaged trailer or Index; decoding on
                // this thread needs no buffers and finds out.
                piece_buffers_free(coder, allocator);
                coder->piece.direct = true;
                break;
            }
            coder->piece_fill = 0;
            coder->piece_positioned = false;
            coder->sequence = STEP_FILL;
        }
            [[fallthrough]];

        case STEP_FILL: {
            if (!coder->piece_positioned) {
                coder->piece_positioned = true;
                if (input.seek_to(coder->piece.offset)) return VURO_SEEK_NEEDED;
            }
            buf_copy(in, in_pos, in_size, coder->piece_input, &coder->piece_fill,
                     static_cast<size_t>(coder->piece.in_size));
            if (coder->piece_fill < coder->piece.in_size) {
                const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, false);
                if (ret != VURO_OK) return ret;
                if (coder->sequence != STEP_FILL) break;
                return VURO_OK;
            }
            pool_piece *slot = pool_next_slot(&coder->pool);
            piece_describe(coder, slot);
            slot->input = coder->piece_input;
            slot->output = coder->piece_output;
            slot->memory = piece_memory(coder->piece);
            const vuro_ret ret = pool_submit(&coder->pool);
            if (ret != VURO_OK) return ret;
            coder->piece_input = nullptr;
            coder->piece_output = nullptr;
            coder->sequence = STEP_NEXT;
            break;
        }

        case STEP_DIRECT: {
            if (!coder->piece_positioned) {
                coder->piece_positioned = true;
                if (input.seek_to(coder->piece.offset)) return VURO_SEEK_NEEDED;
            }
            const uint64_t left = coder->piece.in_size - coder->direct_in;
            const size_t stop =
                *in_pos + static_cast<size_t>(my_min<uint64_t>(in_size - *in_pos, left));
            const size_t in_before = *in_pos;
            const size_t out_before = *out_pos;
            const vuro_ret ret = coder->direct.code(coder->direct.coder, allocator, in, in_pos,
                                                    stop, out, out_pos, out_size, VURO_RUN);
            coder->direct_in += *in_pos - in_before;
            coder->direct_out += *out_pos - out_before;
            coder->unit_delivered += *out_pos - out_before;
            coder->progress_in += *in_pos - in_before;
            coder->progress_out += *out_pos - out_before;
            const bool exact = coder->direct_in == coder->piece.in_size &&
                               coder->direct_out == coder->piece.out_size;
            if (ret == VURO_OK) {
                // With all of the piece's input given, a decoder that cannot move any more
                // while output space is left is reading past the piece: it is damaged.
                const bool stuck = coder->direct_in == coder->piece.in_size &&
                                   *in_pos == in_before && *out_pos == out_before &&
                                   *out_pos < out_size;
                if (!stuck) return VURO_OK;
            }
            if (ret != VURO_STREAM_END || !exact) {
                fallback_start(coder, allocator, coder->piece.unit_offset, coder->unit_delivered);
                break;
            }
            coder->direct_memory = 0;
            coder->sequence = STEP_NEXT;
            break;
        }

        case STEP_DRAIN: {
            const vuro_ret ret = deliver(coder, allocator, out, out_pos, out_size, true);
            if (ret != VURO_OK || coder->sequence != STEP_DRAIN) {
                if (ret != VURO_OK) return ret;
                break;
            }
            if (!pool_empty(&coder->pool)) {
                if (*out_pos == out_size) return VURO_OK;
                break;
            }
            if (coder->failure_pending) {
                fallback_start(coder, allocator, coder->piece.unit_offset,
                               coder->piece.unit_start ? 0 : coder->unit_delivered);
                break;
            }
            coder->sequence = STEP_END;
            // The file has been decoded to its end; nothing of the input is left for anyone.
            *in_pos = in_size;
            return VURO_STREAM_END;
        }

        case STEP_FALLBACK_SEEK: {
            layout_free(coder, allocator);
            const vuro_ret ret = fallback_init(coder, allocator);
            if (ret != VURO_OK) return ret;
            coder->sequence = STEP_FALLBACK;
            if (input.seek_to(coder->fallback_offset)) return VURO_SEEK_NEEDED;
        }
            [[fallthrough]];

        case STEP_FALLBACK: {
            while (true) {
                const size_t in_before = *in_pos;
                const size_t out_before = *out_pos;
                const vuro_ret ret =
                    coder->fallback.code(coder->fallback.coder, allocator, in, in_pos, in_size, out,
                                         out_pos, out_size, action);
                const size_t decoded = *out_pos - out_before;
                size_t produced = decoded;
                coder->progress_in += *in_pos - in_before;
                if (coder->discard > 0 && produced > 0) {
                    // Output the caller has had already, from the pieces before the failure.
                    const size_t d =
                        static_cast<size_t>(my_min<uint64_t>(coder->discard, produced));
                    std::memmove(out + out_before, out + out_before + d, produced - d);
                    *out_pos -= d;
                    coder->discard -= d;
                    produced -= d;
                }
                coder->progress_out += produced;
                if (produced > 0) coder->swallow_notice = false;
                if (coder->swallow_notice &&
                    (ret == VURO_NO_CHECK || ret == VURO_UNSUPPORTED_CHECK ||
                     ret == VURO_GET_CHECK)) {
                    coder->swallow_notice = false;
                    continue;
                }
                // All of this call's output was dropped: go on while the decoder moves.
                if (ret == VURO_OK && produced == 0 && decoded > 0) continue;
                if (ret != VURO_STREAM_END || !coder->await_finish) return ret;
                coder->sequence = STEP_AWAIT_FINISH;
                break;
            }
        }
            [[fallthrough]];

        case STEP_AWAIT_FINISH:
            if (*in_pos < in_size) return VURO_DATA_ERROR;
            return action == VURO_FINISH ? VURO_STREAM_END : VURO_OK;

        case STEP_END:
            *in_pos = in_size;
            return VURO_STREAM_END;

        default:
            return VURO_PROG_ERROR;
        }
    }
}

vuro_ret piece_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                      size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos,
                      size_t out_size, vuro_action action) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    coder->deadline_set = false;
    call_input input{in,
                     in_pos,
                     in_size,
                     *in_pos,
                     coder->current_pos - *in_pos,
                     coder->position_known,
                     coder->seek_pos};
    const vuro_ret ret = piece_code(coder, allocator, input, out, out_pos, out_size, action);
    coder->current_pos = input.base + *in_pos;
    coder->position_known = input.known;
    return ret;
}

void piece_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    if (coder->pool_ready) {
        pool_cancel(&coder->pool, release_piece, const_cast<vuro_allocator *>(allocator));
        pool_end(&coder->pool);
    }
    piece_buffers_free(coder, allocator);
    layout_free(coder, allocator);
    node_end(&coder->direct, allocator);
    node_end(&coder->fallback, allocator);
    coder_free(coder, allocator);
}

bool in_fallback(const piece_decoder *coder) {
    return coder->sequence == STEP_FALLBACK || coder->sequence == STEP_AWAIT_FINISH;
}

vuro_check piece_decoder_get_check(const void *coder_ptr) {
    const auto *coder = static_cast<const piece_decoder *>(coder_ptr);
    if (in_fallback(coder))
        return coder->fallback.get_check != nullptr
                   ? coder->fallback.get_check(coder->fallback.coder)
                   : VURO_CHECK_NONE;
    if (coder->format == PIECE_FORMAT_LZIP && coder->sequence != STEP_DETECT)
        return VURO_CHECK_CRC32;
    if (coder->format == PIECE_FORMAT_XZ && coder->last_stream != 0) return coder->stream_check;
    return VURO_CHECK_NONE;
}

void piece_decoder_get_progress(void *coder_ptr, uint64_t *progress_in, uint64_t *progress_out) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    *progress_in = coder->progress_in;
    *progress_out = coder->progress_out;
}

vuro_ret piece_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                 uint64_t new_memlimit) {
    auto *coder = static_cast<piece_decoder *>(coder_ptr);
    if (in_fallback(coder) && coder->fallback.memconfig != nullptr) {
        const vuro_ret ret =
            coder->fallback.memconfig(coder->fallback.coder, memusage, old_memlimit, new_memlimit);
        if (ret == VURO_OK && new_memlimit != 0) coder->memlimit_stop = new_memlimit;
        return ret;
    }
    uint64_t usage = CHAIN_MEM_BASE + coder->direct_memory;
    if (coder->pool_ready) usage += pool_memory(&coder->pool);
    if (coder->index != nullptr) usage += vuro_index_memused(coder->index);
    if (coder->sequence == STEP_ADMIT && coder->piece.decoder_memory > coder->memlimit_stop)
        usage = my_max(usage, coder->piece.decoder_memory);
    *memusage = usage;
    *old_memlimit = coder->memlimit_stop;
    if (new_memlimit != 0) {
        if (new_memlimit < usage) return VURO_MEMLIMIT_ERROR;
        coder->memlimit_stop = new_memlimit;
        coder->memlimit_threading = my_min(coder->memlimit_threading, new_memlimit);
    }
    return VURO_OK;
}

} // namespace

vuro_ret piece_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t *seek_pos,
                            const vuro_mt *options, uint64_t file_size, piece_format format) {
    node_claim(node, allocator, coder_kind(&piece_decoder_init));
    if (options == nullptr) return VURO_PROG_ERROR;
    if (options->threads == 0 || options->threads > VURO_THREADS_MAX ||
        (options->flags & ~FORMAT_DECODER_FLAGS) != 0)
        return VURO_OPTIONS_ERROR;
    auto *coder = static_cast<piece_decoder *>(node->coder);
    if (coder == nullptr) {
        coder = static_cast<piece_decoder *>(coder_alloc_zero(sizeof(piece_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = piece_decode;
        node->end = piece_decoder_end;
        node->get_check = piece_decoder_get_check;
        node->get_progress = piece_decoder_get_progress;
        node->memconfig = piece_decoder_memconfig;
        coder->info_decoder = CODER_NODE_INIT;
        coder->direct = CODER_NODE_INIT;
        coder->fallback = CODER_NODE_INIT;
    } else {
        // A new file: whatever the last one left behind goes.
        if (coder->pool_ready) {
            pool_cancel(&coder->pool, release_piece, const_cast<vuro_allocator *>(allocator));
            pool_end(&coder->pool);
            coder->pool_ready = false;
        }
        piece_buffers_free(coder, allocator);
        layout_free(coder, allocator);
        node_end(&coder->direct, allocator);
        node_end(&coder->fallback, allocator);
    }
    coder->detect = format == PIECE_FORMAT_AUTO;
    coder->format = format;
    coder->sequence = STEP_DETECT;
    coder->file_size = file_size;
    coder->seek_pos = seek_pos;
    coder->options = *options;
    const uint32_t flags = options->flags;
    coder->concatenated = (flags & VURO_CONCATENATED) != 0;
    coder->ignore_check = (flags & VURO_IGNORE_CHECK) != 0;
    coder->tell_no_check = (flags & VURO_TELL_NO_CHECK) != 0;
    coder->tell_unsupported_check = (flags & VURO_TELL_UNSUPPORTED_CHECK) != 0;
    coder->tell_any_check = (flags & VURO_TELL_ANY_CHECK) != 0;
    coder->memlimit_stop = my_max<uint64_t>(options->memlimit_stop, 1);
    coder->memlimit_threading =
        my_min<uint64_t>(my_max<uint64_t>(options->memlimit_threading, 1), coder->memlimit_stop);
    coder->timeout = options->timeout;
    coder->current_pos = 0;
    coder->position_known = true;
    coder->next_member = 0;
    coder->last_stream = 0;
    coder->stream_check = VURO_CHECK_NONE;
    coder->read_pos = 0;
    coder->unit_offset = 0;
    coder->unit_delivered = 0;
    coder->direct_memory = 0;
    coder->failure_pending = false;
    coder->discard = 0;
    coder->swallow_notice = false;
    coder->await_finish = false;
    coder->progress_in = 0;
    coder->progress_out = 0;
    return VURO_OK;
}

namespace {

vuro_ret piece_decoder_start(vuro_stream *strm, const vuro_mt *options, uint64_t file_size,
                             piece_format format) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = piece_decoder_init(&stream_state_of(strm)->next, strm->allocator, &strm->seek_pos,
                             options, file_size, format);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

} // namespace

extern "C" VURO_API vuro_ret vuro_lzip_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                  uint64_t file_size) {
    return piece_decoder_start(strm, options, file_size, PIECE_FORMAT_LZIP);
}

extern "C" VURO_API vuro_ret vuro_file_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                  uint64_t file_size) {
    return piece_decoder_start(strm, options, file_size, PIECE_FORMAT_XZ);
}

extern "C" VURO_API vuro_ret vuro_auto_decoder_mt(vuro_stream *strm, const vuro_mt *options,
                                                  uint64_t file_size) {
    return piece_decoder_start(strm, options, file_size, PIECE_FORMAT_AUTO);
}
