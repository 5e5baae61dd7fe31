// One-call branch conversion of a whole buffer in place, without a coder chain.
#include "filters/bcj_coder.h"

extern "C" VURO_API size_t vuro_bcj_x86_encode(uint32_t start_offset, uint8_t *buf, size_t size) {
    x86_state state;
    x86_state_reset(&state);
    return x86_convert(&state, start_offset, true, buf, size);
}

extern "C" VURO_API size_t vuro_bcj_x86_decode(uint32_t start_offset, uint8_t *buf, size_t size) {
    x86_state state;
    x86_state_reset(&state);
    return x86_convert(&state, start_offset, false, buf, size);
}

// ARM64 instructions are word aligned, so the offset's low two bits cannot matter.
extern "C" VURO_API size_t vuro_bcj_arm64_encode(uint32_t start_offset, uint8_t *buf, size_t size) {
    return arm64_convert(nullptr, start_offset & ~UINT32_C(3), true, buf, size);
}

extern "C" VURO_API size_t vuro_bcj_arm64_decode(uint32_t start_offset, uint8_t *buf, size_t size) {
    return arm64_convert(nullptr, start_offset & ~UINT32_C(3), false, buf, size);
}

// RISC-V instructions are at least halfword aligned.
extern "C" VURO_API size_t vuro_bcj_riscv_encode(uint32_t start_offset, uint8_t *buf, size_t size) {
    return riscv_encode(nullptr, start_offset & ~UINT32_C(1), true, buf, size);
}

extern "C" VURO_API size_t vuro_bcj_riscv_decode(uint32_t start_offset, uint8_t *buf, size_t size) {
    return riscv_decode(nullptr, start_offset & ~UINT32_C(1), false, buf, size);
}
