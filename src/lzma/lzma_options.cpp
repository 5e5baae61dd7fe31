// Property encoders and decoders of the LZMA1, LZMA1EXT and LZMA2 filters.
#include "lzma/lzma_options.h"

// Packs LZMA options into filter property bytes and unpacks them again. The LZMA1 pair stores the
// lc/lp/pb byte followed by a little-endian dictionary size, while the LZMA2 pair stores a
// one-byte size code. The bool helpers return true on failure, and a decoder hands over its new
// record only on success.
bool lclppb_encode(const vuro_options_lzma *options, uint8_t *byte) {
    if (!lclppb_is_valid(options)) return true;
    *byte = uint8_t((options->pb * 5 + options->lp) * 9 + options->lc);
    return false;
}

bool lclppb_decode(vuro_options_lzma *options, uint8_t byte) {
    // The cap of 224 keeps pb at most 4; 93 gives pb 2, lp 0, lc 3.
    if (byte > (4 * 5 + 4) * 9 + 8) return true;
    options->pb = byte / (9 * 5);
    const uint32_t rest = byte % (9 * 5);
    options->lp = rest / 9;
    options->lc = rest % 9;
    return options->lc + options->lp > VURO_LCLP_MAX;
}

uint8_t lzma2_dict_size_byte(uint32_t dict_size) {
    // Subtracting one first lets an exact size map to itself.
    uint32_t d = my_max(dict_size, VURO_DICT_SIZE_MIN) - 1;
    // There is no shift by one, so the second-highest bit survives to separate 2^n from 3 *
    // 2^(n-1): 1 MiB gives 16, one byte more gives 17.
    d |= d >> 2;
    d |= d >> 3;
    d |= d >> 4;
    d |= d >> 8;
    d |= d >> 16;
    // Here d + 1 would wrap to zero, for which __builtin_clz is undefined.
    if (d == UINT32_MAX) return 40;
    const uint32_t x = d + 1;
    const uint32_t n = 31 - uint32_t(__builtin_clz(x));
    return uint8_t(2 * n + ((x >> (n - 1)) & 1) - 24);
}

uint32_t lzma2_dict_size_of_byte(uint8_t byte) {
    // Code 40 would mean 4 GiB, one more than 32 bits hold.
    if (byte >= 40) return UINT32_MAX;
    return (2 | (byte & 1u)) << (byte / 2 + 11);
}

vuro_ret lzma1_props_encode(const void *options, uint8_t *out) {
    if (options == nullptr) return VURO_PROG_ERROR;
    const auto *opt = static_cast<const vuro_options_lzma *>(options);
    if (lclppb_encode(opt, out)) return VURO_PROG_ERROR;
    write32le(out + 1, opt->dict_size);
    return VURO_OK;
}

vuro_ret lzma1_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size) {
    if (props_size != 5) return VURO_OPTIONS_ERROR;
    auto *opt =
        static_cast<vuro_options_lzma *>(coder_alloc_zero(sizeof(vuro_options_lzma), allocator));
    if (opt == nullptr) return VURO_MEM_ERROR;
    if (lclppb_decode(opt, props[0])) {
        // *options is still unset, so the caller could not free this record.
        coder_free(opt, allocator);
        return VURO_OPTIONS_ERROR;
    }
    opt->dict_size = read32le(props + 1);
    opt->preset_dict = nullptr;
    opt->preset_dict_size = 0;
    *options = opt;
    return VURO_OK;
}

vuro_ret lzma2_props_encode(const void *options, uint8_t *out) {
    if (options == nullptr) return VURO_PROG_ERROR;
    out[0] = lzma2_dict_size_byte(static_cast<const vuro_options_lzma *>(options)->dict_size);
    return VURO_OK;
}

vuro_ret lzma2_props_decode(void **options, const vuro_allocator *allocator, const uint8_t *props,
                            size_t props_size) {
    // The size test comes first, so empty properties are never read.
    if (props_size != 1 || props[0] > 40) return VURO_OPTIONS_ERROR;
    auto *opt =
        static_cast<vuro_options_lzma *>(coder_alloc_zero(sizeof(vuro_options_lzma), allocator));
    if (opt == nullptr) return VURO_MEM_ERROR;
    opt->dict_size = lzma2_dict_size_of_byte(props[0]);
    opt->preset_dict = nullptr;
    opt->preset_dict_size = 0;
    *options = opt;
    return VURO_OK;
}

uint64_t lzma2_block_size(const void *options) {
    const auto *opt = static_cast<const vuro_options_lzma *>(options);
    if (opt == nullptr || opt->dict_size < VURO_DICT_SIZE_MIN || opt->dict_size > 0x60000000)
        return UINT64_MAX;
    // Widened before multiplying, since three times the largest accepted size exceeds 32 bits.
    return my_max(uint64_t(opt->dict_size) * 3, uint64_t(0x100000));
}
