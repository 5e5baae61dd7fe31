// LZMA2 chunk parsing on top of the LZMA decoder.
#include "lzma/lzma2_decoder.h"

#include "core/filter_coders.h"
#include "lzma/lzma_decoder.h"
#include "lzma/lzma_options.h"

namespace {

// The header steps run in numeric order up to STEP_COMPRESSED_1, which then branches through
// next_sequence. A stored chunk enters at STEP_COMPRESSED_0, since its header has only one size
// field.
enum : uint32_t {
    STEP_CONTROL = 0,
    STEP_UNCOMPRESSED_1 = 1,
    STEP_UNCOMPRESSED_2 = 2,
    STEP_COMPRESSED_0 = 3,
    STEP_COMPRESSED_1 = 4,
    STEP_PROPERTIES = 5,
    STEP_LZMA = 6,
    STEP_STORED = 7,
};

struct lzma2_decoder {
    uint32_t sequence;
    // Step to enter once the two compressed size bytes are read: STEP_PROPERTIES, STEP_LZMA or
    // STEP_STORED, chosen from the control byte.
    uint32_t next_sequence;
    lz_decoder_ops lzma;
    size_t uncompressed_size;
    // Counts down as chunk data is consumed, so a chunk can be split over many calls. For a stored
    // chunk it is the number of bytes still to copy.
    size_t compressed_size;
    // Set by every dictionary reset and cleared only by a chunk that brings its own properties;
    // until then an LZMA chunk without them is refused.
    bool need_properties;
    bool need_dictionary_reset;
    vuro_options_lzma options;
};

vuro_ret lzma2_decode(void *coder_ptr, dict_window *dict, const uint8_t *in, size_t *in_pos,
                      size_t in_size) {
    auto *coder = static_cast<lzma2_decoder *>(coder_ptr);

    // The LZMA step also runs with no input left, because the decoder may still have output to
    // deliver from bytes it has already taken.
    while (*in_pos < in_size || coder->sequence == STEP_LZMA) {
        switch (coder->sequence) {
        case STEP_CONTROL: {
            const uint32_t control = in[(*in_pos)++];
            if (control == 0x00) return VURO_STREAM_END;

            // Only these control values reset the dictionary. Without a preset dictionary the
            // first chunk must be one of them, or the next branch rejects it.
            if (control >= 0xE0 || control == 0x01) {
                coder->need_properties = true;
                coder->need_dictionary_reset = true;
            } else if (coder->need_dictionary_reset) {
                return VURO_DATA_ERROR;
            }

            if (control >= 0x80) {
                // The low five bits are bits 16 to 20 of the size minus one. Control 0xE1 followed
                // by 0x00 and 0x0F gives 0x10000 + 0 + 0x0F + 1 = 65552 bytes.
                coder->uncompressed_size = size_t(control & 0x1F) << 16;
                coder->sequence = STEP_UNCOMPRESSED_1;
                if (control >= 0xC0) {
                    // No LZMA reset here: it has to wait until STEP_PROPERTIES has read the new
                    // lc/lp/pb.
                    coder->need_properties = false;
                    coder->next_sequence = STEP_PROPERTIES;
                } else if (coder->need_properties) {
                    return VURO_DATA_ERROR;
                } else {
                    coder->next_sequence = STEP_LZMA;
                    // State reset with the current lc/lp/pb.
                    if (control >= 0xA0) coder->lzma.reset(coder->lzma.coder, &coder->options);
                }
            } else {
                if (control > 0x02) return VURO_DATA_ERROR;
                coder->sequence = STEP_COMPRESSED_0;
                coder->next_sequence = STEP_STORED;
            }

            // The flag is still set here only if this control byte asked for the reset. The
            // sequence already points at the first size byte, so the next call resumes there.
            if (coder->need_dictionary_reset) {
                // The framework resets the window after this pass and calls again.
                coder->need_dictionary_reset = false;
                window_reset(dict);
                return VURO_OK;
            }
            break;
        }

        case STEP_UNCOMPRESSED_1:
            coder->uncompressed_size += size_t(in[(*in_pos)++]) << 8;
            coder->sequence = STEP_UNCOMPRESSED_2;
            break;

        case STEP_UNCOMPRESSED_2:
            coder->uncompressed_size += size_t(in[(*in_pos)++]) + 1;
            coder->sequence = STEP_COMPRESSED_0;
            // Every compressed chunk must end exactly at its size, never with an end marker.
            coder->lzma.set_uncompressed(coder->lzma.coder, coder->uncompressed_size, false);
            break;

        case STEP_COMPRESSED_0:
            coder->compressed_size = size_t(in[(*in_pos)++]) << 8;
            coder->sequence = STEP_COMPRESSED_1;
            break;

        case STEP_COMPRESSED_1:
            // Sizes are stored minus one, so a chunk is never empty: 0x12 0x34 means 0x1235 = 4661
            // bytes, and 0xFF 0xFF means 65536.
            coder->compressed_size += size_t(in[(*in_pos)++]) + 1;
            coder->sequence = coder->next_sequence;
            break;

        case STEP_PROPERTIES:
            if (lclppb_decode(&coder->options, in[(*in_pos)++])) return VURO_DATA_ERROR;
            coder->lzma.reset(coder->lzma.coder, &coder->options);
            coder->sequence = STEP_LZMA;
            break;

        case STEP_LZMA: {
            // One byte beyond the declared size lets overlong chunk data be caught instead of
            // waiting for input that the chunk may not use.
            const size_t in_start = *in_pos;
            // With 10 bytes left in the chunk and 50 available, the decoder is offered 11; if it
            // takes the 11th, the chunk is corrupt.
            const size_t in_limit =
                in_start + my_min(in_size - in_start, coder->compressed_size + 1);
            const vuro_ret ret = coder->lzma.code(coder->lzma.coder, dict, in, in_pos, in_limit);
            const size_t used = *in_pos - in_start;
            if (used > coder->compressed_size) return VURO_DATA_ERROR;
            coder->compressed_size -= used;
            // Anything but the end of the chunk goes to the caller with the sequence unchanged, so
            // after VURO_OK the next call continues this chunk with the reduced compressed_size.
            if (ret != VURO_STREAM_END) return ret;
            if (coder->compressed_size != 0) return VURO_DATA_ERROR;
            coder->sequence = STEP_CONTROL;
            break;
        }

        case STEP_STORED:
            window_write(dict, in, in_pos, in_size, &coder->compressed_size);
            // A remainder means the copy stopped early; the step stays current and the next call
            // copies on.
            if (coder->compressed_size != 0) return VURO_OK;
            coder->sequence = STEP_CONTROL;
            break;

        default:
            return VURO_PROG_ERROR;
        }
    }
    return VURO_OK;
}

// The inner coder goes first, since the only pointer to it used here lives in the outer one.
void lzma2_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<lzma2_decoder *>(coder_ptr);
    coder_free(coder->lzma.coder, allocator);
    coder_free(coder, allocator);
}

} // namespace

vuro_ret lzma2_decoder_init(lz_decoder_ops *lz, const vuro_allocator *allocator, vuro_vli id,
                            const void *options, lz_options *lz_options) {
    (void)id;
    if (options == nullptr) return VURO_PROG_ERROR;
    const auto *opt = static_cast<const vuro_options_lzma *>(options);

    auto *coder = static_cast<lzma2_decoder *>(lz->coder);
    if (coder == nullptr) {
        coder = static_cast<lzma2_decoder *>(coder_alloc(sizeof(lzma2_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        // Stored before the LZMA decoder is created, so that if that fails the allocation is still
        // reachable through lz->coder. A later init finds it there and reuses it.
        lz->coder = coder;
        lz->code = lzma2_decode;
        lz->reset = nullptr;
        lz->set_uncompressed = nullptr;
        lz->end = lzma2_decoder_end;
        coder->lzma = LZ_DECODER_OPS_INIT;
    }

    coder->sequence = STEP_CONTROL;
    coder->next_sequence = STEP_CONTROL;
    coder->uncompressed_size = 0;
    coder->compressed_size = 0;
    coder->need_properties = true;
    // A non-empty preset dictionary counts as existing history, so the first chunk need not reset
    // the dictionary. It must still bring properties if it is an LZMA chunk.
    coder->need_dictionary_reset = opt->preset_dict == nullptr || opt->preset_dict_size == 0;
    std::memset(&coder->options, 0, sizeof(coder->options));

    return lzma1_decoder_create(&coder->lzma, allocator, opt, lz_options);
}

vuro_ret lzma2_raw_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                const chain_entry *entries) {
    return lz_decoder_init(node, allocator, entries, lzma2_decoder_init);
}

vuro_ret lzma2_linear_decoder_init(coder_node *node, const vuro_allocator *allocator,
                                   const chain_entry *entries) {
    return lz_decoder_init_linear(node, allocator, entries, lzma2_decoder_init);
}

uint64_t lzma2_decoder_memusage(const void *options) {
    // UINT64_MAX reports missing options. The sum below is done in 64 bits, so a dict_size near 4
    // GiB cannot wrap.
    if (options == nullptr) return UINT64_MAX;
    return uint64_t(static_cast<const vuro_options_lzma *>(options)->dict_size) +
           LZMA2_DECODER_MEMUSAGE_BASE;
}
