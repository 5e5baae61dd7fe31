// lzip decoder: members of a 6-byte header ("LZIP", version, coded dictionary size), raw LZMA1
// data with lc 3, lp 0, pb 2 ending in an end-of-payload marker, and a trailer with the CRC32
// and size of the data (version 1 adds the member's own size). Members may follow each other.
#include "formats/format_common.h"

#include "lz/lz_decoder.h"
#include "lzma/lzma_decoder.h"

namespace {

// Decodes lzip members with a resumable state machine: lzip_decode runs one step after another,
// and a step that lacks input returns with its progress kept in lzip_decoder, so the next call
// goes on at the same byte. The header steps fill the options and the memory figure, the payload
// step passes the caller's buffers to an inner LZMA chain while it tallies sizes and CRC32, and
// the footer step compares these tallies with the trailer. The initializers for later members and
// linear windows call lzip_decoder_init first and then change its fields, since it resets them.
enum lzip_decoder_step : uint32_t {
    STEP_ID_STRING = 0,
    STEP_VERSION = 1,
    STEP_DICT_SIZE = 2,
    STEP_CODER_INIT = 3,
    STEP_PAYLOAD = 4,
    STEP_MEMBER_FOOTER = 5,
};

constexpr uint8_t LZIP_MAGIC[4] = {'L', 'Z', 'I', 'P'};
constexpr size_t LZIP_V0_TRAILER_SIZE = 12;
constexpr size_t LZIP_V1_TRAILER_SIZE = 20;

struct lzip_decoder {
    lzip_decoder_step sequence;
    uint32_t version;
    uint32_t crc32_value;
    uint64_t uncompressed_size;
    // Counts the whole member, from the first magic byte to the end of the trailer.
    uint64_t member_size;
    memory_budget memory;
    bool tell_any_check;
    bool ignore_check;
    bool concatenated;
    bool first_member;
    // Shared by the magic and trailer steps as their count of bytes done; each leaves it at 0 for
    // the other.
    size_t pos;
    uint8_t trailer[LZIP_V1_TRAILER_SIZE];
    vuro_options_lzma options;
    coder_node payload_decoder;
    // The caller's linear window, or null: the payload decoder has a window of its own.
    uint8_t *linear_window;
    size_t linear_size;
};

// The dictionary size of a coded byte: bits 0-4 are log2 of a power of two, from which bits
// 5-7 take away that many sixteenths. 0 for a byte outside 4 KiB to 512 MiB.
uint32_t lzip_dict_size(uint8_t byte) {
    const uint32_t b2log = byte & 0x1F;
    const uint32_t fracnum = byte >> 5;
    // The lower bound also keeps the shift by b2log - 4 from wrapping, and a fraction at 12 would
    // give less than 4 KiB.
    if (b2log < 12 || b2log > 29 || (b2log == 12 && fracnum != 0)) return 0;
    // For 0x77, b2log is 23 and fracnum is 3: 8 MiB less 3 * 512 KiB is 6.5 MiB.
    return (uint32_t(1) << b2log) - fracnum * (uint32_t(1) << (b2log - 4));
}

vuro_ret lzip_decode(void *coder_ptr, const vuro_allocator *allocator, const uint8_t *in,
                     size_t *in_pos, size_t in_size, uint8_t *out, size_t *out_pos, size_t out_size,
                     vuro_action action) {
    auto *coder = static_cast<lzip_decoder *>(coder_ptr);

    while (true) {
        switch (coder->sequence) {
        case STEP_ID_STRING:
            // The magic may be split between calls: after "LZ" pos is 2, and the next call expects
            // "I".
            while (coder->pos < sizeof(LZIP_MAGIC)) {
                if (*in_pos >= in_size) {
                    if (coder->first_member || action != VURO_FINISH) return VURO_OK;
                    // The data may end after a complete member, but not inside the magic of
                    // the next one: that is a member cut short, as the lzip tools report it.
                    return coder->pos == 0 ? VURO_STREAM_END : VURO_DATA_ERROR;
                }
                // Magic bytes matched before the mismatch are already consumed: with "LZx" after a
                // member, *in_pos stops at the "x".
                if (in[*in_pos] != LZIP_MAGIC[coder->pos])
                    // Whatever follows the last member is the caller's: left unconsumed.
                    return coder->first_member ? VURO_FORMAT_ERROR : VURO_STREAM_END;
                ++*in_pos;
                ++coder->pos;
            }
            coder->pos = 0;
            coder->crc32_value = 0;
            coder->uncompressed_size = 0;
            coder->member_size = sizeof(LZIP_MAGIC);
            coder->sequence = STEP_VERSION;
            [[fallthrough]];

        case STEP_VERSION:
            if (*in_pos >= in_size) return VURO_OK;
            coder->version = in[(*in_pos)++];
            if (coder->version > 1) return VURO_OPTIONS_ERROR;
            ++coder->member_size;
            coder->sequence = STEP_DICT_SIZE;
            // The step has already moved on, so the call after this notice reads the dictionary
            // size. The notice comes once for each member.
            if (coder->tell_any_check) return VURO_GET_CHECK;
            [[fallthrough]];

        case STEP_DICT_SIZE: {
            if (*in_pos >= in_size) return VURO_OK;
            const uint32_t dict_size = lzip_dict_size(in[(*in_pos)++]);
            ++coder->member_size;
            if (dict_size == 0) return VURO_DATA_ERROR;
            std::memset(&coder->options, 0, sizeof(coder->options));
            coder->options.dict_size = dict_size;
            coder->options.lc = 3;
            coder->options.lp = 0;
            coder->options.pb = 2;
            // Set before the limit is tested, so that after a VURO_MEMLIMIT_ERROR memconfig
            // reports what this member needs and refuses a new limit below it.
            coder->memory.usage = payload_decoder_memusage(dict_size);
            coder->sequence = STEP_CODER_INIT;
        }
            [[fallthrough]];

        case STEP_CODER_INIT: {
            // Stays here on failure: after the caller raised the limit, the next call retries.
            if (coder->memory.exceeded()) return VURO_MEMLIMIT_ERROR;
            // Plain LZMA1: the size is unknown, so the data must end with the end marker.
            vuro_ret ret;
            // lzma_payload_init can pass on only the options, so the chain for a caller's window
            // is built here, with the same clean-up on failure. The entry is a local that ends
            // with this block.
            if (coder->linear_window != nullptr) {
                lz_linear_entry entry = {&coder->options, coder->linear_window, coder->linear_size,
                                         false};
                const chain_entry chain[2] = {
                    {VURO_FILTER_LZMA1, lzma1_linear_decoder_init, &entry},
                    {VURO_VLI_UNKNOWN, nullptr, nullptr}};
                ret = chain_init_next(&coder->payload_decoder, allocator, chain);
                if (ret != VURO_OK) node_end(&coder->payload_decoder, allocator);
            } else {
                ret = lzma_payload_init(&coder->payload_decoder, allocator, VURO_FILTER_LZMA1,
                                        lzma1_raw_decoder_init, &coder->options);
            }
            if (ret != VURO_OK) return ret;
            coder->crc32_value = 0;
            coder->sequence = STEP_PAYLOAD;
        }
            [[fallthrough]];

        case STEP_PAYLOAD: {
            // The inner decoder moves both positions itself; the differences to these starting
            // values are what this call consumed and produced.
            const size_t in_start = *in_pos;
            const size_t out_start = *out_pos;
            const vuro_ret ret =
                coder->payload_decoder.code(coder->payload_decoder.coder, allocator, in, in_pos,
                                            in_size, out, out_pos, out_size, action);
            const size_t produced = *out_pos - out_start;
            coder->uncompressed_size += produced;
            coder->member_size += *in_pos - in_start;
            // Only the new output is hashed, continuing from the value of the previous call.
            if (!coder->ignore_check && produced != 0)
                coder->crc32_value = vuro_crc32(out + out_start, produced, coder->crc32_value);
            // Tested after the tallies, because the call that ends the payload may also have moved
            // data.
            if (ret != VURO_STREAM_END) return ret;
            coder->sequence = STEP_MEMBER_FOOTER;
        }
            [[fallthrough]];

        case STEP_MEMBER_FOOTER: {
            // The trailer holds the CRC32 at offset 0, the data size at 4 and, in version 1 only,
            // the member size at 12.
            const size_t trailer_size =
                coder->version == 0 ? LZIP_V0_TRAILER_SIZE : LZIP_V1_TRAILER_SIZE;
            buf_copy(in, in_pos, in_size, coder->trailer, &coder->pos, trailer_size);
            if (coder->pos < trailer_size) return VURO_OK;
            coder->pos = 0;
            // Added before the comparison because the stored member size includes the trailer: 6
            // header bytes, 30 of payload and 20 of trailer make 56.
            coder->member_size += trailer_size;
            if (!coder->ignore_check && read32le(&coder->trailer[0]) != coder->crc32_value)
                return VURO_DATA_ERROR;
            // The sizes are compared even with ignore_check, which turns off the CRC32 alone.
            if (read64le(&coder->trailer[4]) != coder->uncompressed_size) return VURO_DATA_ERROR;
            if (coder->version == 1 && read64le(&coder->trailer[12]) != coder->member_size)
                return VURO_DATA_ERROR;
            if (!coder->concatenated) return VURO_STREAM_END;
            coder->first_member = false;
            coder->sequence = STEP_ID_STRING;
            // Leaves the switch but not the loop, so one call can decode several short members.
            break;
        }

        default:
            return VURO_PROG_ERROR;
        }
    }
}

void lzip_decoder_end(void *coder_ptr, const vuro_allocator *allocator) {
    auto *coder = static_cast<lzip_decoder *>(coder_ptr);
    // The payload node lies inside the coder, so it must be ended before the coder is freed.
    node_end(&coder->payload_decoder, allocator);
    coder_free(coder, allocator);
}

vuro_check lzip_decoder_get_check(const void *) {
    return VURO_CHECK_CRC32;
}

vuro_ret lzip_decoder_memconfig(void *coder_ptr, uint64_t *memusage, uint64_t *old_memlimit,
                                uint64_t new_memlimit) {
    return static_cast<lzip_decoder *>(coder_ptr)->memory.config(memusage, old_memlimit,
                                                                 new_memlimit);
}

} // namespace

vuro_ret lzip_decoder_init(coder_node *node, const vuro_allocator *allocator, uint64_t memlimit,
                           uint32_t flags) {
    node_claim(node, allocator, coder_kind(&lzip_decoder_init));
    if ((flags & ~FORMAT_DECODER_FLAGS) != 0) return VURO_OPTIONS_ERROR;
    auto *coder = static_cast<lzip_decoder *>(node->coder);
    // A coder already on the node is reused, and its payload_decoder is kept: resetting that node
    // here would lose the chain it may still hold.
    if (coder == nullptr) {
        coder = static_cast<lzip_decoder *>(coder_alloc(sizeof(lzip_decoder), allocator));
        if (coder == nullptr) return VURO_MEM_ERROR;
        node->coder = coder;
        node->code = lzip_decode;
        node->end = lzip_decoder_end;
        node->get_check = lzip_decoder_get_check;
        node->memconfig = lzip_decoder_memconfig;
        coder->payload_decoder = CODER_NODE_INIT;
    }
    coder->sequence = STEP_ID_STRING;
    coder->memory.reset(memlimit);
    // The other decoder flags concern .xz only and are accepted without effect.
    coder->tell_any_check = (flags & VURO_TELL_ANY_CHECK) != 0;
    coder->ignore_check = (flags & VURO_IGNORE_CHECK) != 0;
    coder->concatenated = (flags & VURO_CONCATENATED) != 0;
    coder->first_member = true;
    // An earlier use may have stopped in the middle of the magic or trailer. The sizes and CRC32
    // need no reset here, as the magic step clears them for each member.
    coder->pos = 0;
    // Drops the window of an earlier linear set-up, so that a reused coder does not write to it.
    coder->linear_window = nullptr;
    coder->linear_size = 0;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_lzip_decoder(vuro_stream *strm, uint64_t memlimit,
                                               uint32_t flags) {
    vuro_ret ret = stream_init(strm);
    if (ret != VURO_OK) return ret;
    ret = lzip_decoder_init(&stream_state_of(strm)->next, strm->allocator, memlimit, flags);
    return stream_finish_init(strm, ret, true, false, false, true, false);
}

vuro_ret lzip_decoder_init_after_member(coder_node *node, const vuro_allocator *allocator,
                                        uint64_t memlimit, uint32_t flags) {
    const vuro_ret ret = lzip_decoder_init(node, allocator, memlimit, flags);
    // With first_member off, empty input under VURO_FINISH and bytes that are not the magic give
    // VURO_STREAM_END instead of waiting for more or VURO_FORMAT_ERROR.
    if (ret == VURO_OK) static_cast<lzip_decoder *>(node->coder)->first_member = false;
    return ret;
}

vuro_ret lzip_decoder_init_linear(coder_node *node, const vuro_allocator *allocator, uint32_t flags,
                                  uint8_t *window, size_t window_size) {
    if (window == nullptr || window_size < LZ_LINEAR_FRONT) return VURO_PROG_ERROR;
    // No usage can exceed UINT64_MAX, so the memory test in lzip_decode always passes.
    const vuro_ret ret = lzip_decoder_init(node, allocator, UINT64_MAX, flags);
    if (ret != VURO_OK) return ret;
    auto *coder = static_cast<lzip_decoder *>(node->coder);
    // Set after lzip_decoder_init, which clears both fields. The window must stay valid while
    // decoding goes on, since only its pointer is kept here.
    coder->linear_window = window;
    coder->linear_size = window_size;
    return VURO_OK;
}

uint32_t lzip_dict_size_decode(uint8_t byte) {
    return lzip_dict_size(byte);
}
