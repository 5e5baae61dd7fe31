// The filter features table and the encoder and decoder registries.
#include "filter_coders.h"

namespace {

// These sizes are in bytes. vuro_filters_copy allocates and copies exactly this many from the
// caller's options, so a value above the real record size would read past its end, and one below
// would drop fields.
constexpr size_t LZMA_OPTIONS_SIZE = 112;
constexpr size_t BCJ_OPTIONS_SIZE = 4;
constexpr size_t DELTA_OPTIONS_SIZE = 40;

// The flags after the size are non_last_ok, last_ok and changes_size. Together they make a valid
// chain any number of branch or delta filters up to the limit, closed by one LZMA filter: {x86,
// LZMA2} passes, {LZMA2, x86} and {delta} alone do not.
constexpr filter_feature filter_features[] = {
    {VURO_FILTER_LZMA1, LZMA_OPTIONS_SIZE, false, true, true},
    {VURO_FILTER_LZMA1EXT, LZMA_OPTIONS_SIZE, false, true, true},
    {VURO_FILTER_LZMA2, LZMA_OPTIONS_SIZE, false, true, true},
    {VURO_FILTER_X86, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_POWERPC, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_IA64, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_ARM, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_ARMTHUMB, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_ARM64, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_SPARC, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_RISCV, BCJ_OPTIONS_SIZE, true, false, false},
    {VURO_FILTER_DELTA, DELTA_OPTIONS_SIZE, true, false, false},
    {VURO_VLI_UNKNOWN, 0, false, false, false},
};

// A field added to the public record has to change the constant too, or copied chains would carry
// cut-off options.
static_assert(sizeof(void *) != 8 || sizeof(vuro_options_lzma) == LZMA_OPTIONS_SIZE,
              "the LZMA options record has a fixed size on 64-bit targets");

// The null memusage makes the chain estimate count a flat 1024 bytes for the filter, and the null
// block_size leaves it out of the block size choice. The property size comes from bcj_props_size,
// so the fixed size column is 0.
#define BCJ_ENCODER(id, arch)                                                                      \
    { id, arch##_encoder_init, nullptr, nullptr, bcj_props_size, 0, bcj_props_encode }
#define BCJ_DECODER(id, arch)                                                                      \
    { id, arch##_decoder_init, nullptr, bcj_props_decode }

// A row has either a property size function or a fixed size, as with the 5 for LZMA1 and the 1 for
// LZMA2 and delta. Both LZMA1 ids share one set of functions.
const encoder_entry encoder_registry[] = {
    {VURO_FILTER_LZMA1, lzma1_raw_encoder_init, lzma1_encoder_memusage, nullptr, nullptr, 5,
     lzma1_props_encode},
    {VURO_FILTER_LZMA1EXT, lzma1_raw_encoder_init, lzma1_encoder_memusage, nullptr, nullptr, 5,
     lzma1_props_encode},
    {VURO_FILTER_LZMA2, lzma2_raw_encoder_init, lzma2_encoder_memusage, lzma2_block_size, nullptr,
     1, lzma2_props_encode},
    BCJ_ENCODER(VURO_FILTER_X86, x86),
    BCJ_ENCODER(VURO_FILTER_POWERPC, powerpc),
    BCJ_ENCODER(VURO_FILTER_IA64, ia64),
    BCJ_ENCODER(VURO_FILTER_ARM, arm),
    BCJ_ENCODER(VURO_FILTER_ARMTHUMB, armthumb),
    BCJ_ENCODER(VURO_FILTER_ARM64, arm64),
    BCJ_ENCODER(VURO_FILTER_SPARC, sparc),
    BCJ_ENCODER(VURO_FILTER_RISCV, riscv),
    {VURO_FILTER_DELTA, delta_encoder_init, delta_coder_memusage, nullptr, nullptr, 1,
     delta_props_encode},
};

const decoder_entry decoder_registry[] = {
    {VURO_FILTER_LZMA1, lzma1_raw_decoder_init, lzma1_decoder_memusage, lzma1_props_decode},
    {VURO_FILTER_LZMA1EXT, lzma1_raw_decoder_init, lzma1_decoder_memusage, lzma1_props_decode},
    {VURO_FILTER_LZMA2, lzma2_raw_decoder_init, lzma2_decoder_memusage, lzma2_props_decode},
    BCJ_DECODER(VURO_FILTER_X86, x86),
    BCJ_DECODER(VURO_FILTER_POWERPC, powerpc),
    BCJ_DECODER(VURO_FILTER_IA64, ia64),
    BCJ_DECODER(VURO_FILTER_ARM, arm),
    BCJ_DECODER(VURO_FILTER_ARMTHUMB, armthumb),
    BCJ_DECODER(VURO_FILTER_ARM64, arm64),
    BCJ_DECODER(VURO_FILTER_SPARC, sparc),
    BCJ_DECODER(VURO_FILTER_RISCV, riscv),
    {VURO_FILTER_DELTA, delta_decoder_init, delta_coder_memusage, delta_props_decode},
};

#undef BCJ_ENCODER
#undef BCJ_DECODER

} // namespace

const filter_feature *filter_feature_find(vuro_vli id) {
    // The closing row carries VURO_VLI_UNKNOWN itself, so without the second test a lookup of that
    // id would find a feature instead of null.
    for (const filter_feature &f : filter_features)
        if (f.id == id && id != VURO_VLI_UNKNOWN) return &f;
    return nullptr;
}

const encoder_entry *encoder_find(vuro_vli id) {
    // The registry has no closing row, so VURO_VLI_UNKNOWN finds nothing here. A row with a null
    // init counts as unsupported, which lets callers use init without a test of their own.
    for (const encoder_entry &e : encoder_registry)
        if (e.id == id) return e.init != nullptr ? &e : nullptr;
    return nullptr;
}

const decoder_entry *decoder_find(vuro_vli id) {
    for (const decoder_entry &e : decoder_registry)
        if (e.id == id) return e.init != nullptr ? &e : nullptr;
    return nullptr;
}

// Support only means that a usable row exists. Whether the filter's options and its place in a
// chain are valid is settled elsewhere.
extern "C" VURO_API bool vuro_filter_encoder_is_supported(vuro_vli id) {
    return encoder_find(id) != nullptr;
}

extern "C" VURO_API bool vuro_filter_decoder_is_supported(vuro_vli id) {
    return decoder_find(id) != nullptr;
}
