// IA-64 branch converter: the 21-bit IP-relative targets of branch instructions in the slots
// of 16-byte bundles that the bundle template allows to hold branches.
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

namespace {

// By template (low five bits of a bundle): the slots that may hold a branch, one bit per slot.
constexpr uint32_t ia64_branch_table[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0,
};

} // namespace

size_t ia64_convert(void * /*simple*/, uint32_t now_pos, bool is_encoder, uint8_t *buf,
                    size_t size) {
    size &= ~static_cast<size_t>(15);
    for (size_t i = 0; i < size; i += 16) {
        const uint32_t mask = ia64_branch_table[buf[i] & 0x1F];
        if (mask == 0) continue;
        const uint32_t pc = now_pos + static_cast<uint32_t>(i);
        for (uint32_t slot = 0; slot < 3; ++slot) {
            if (((mask >> slot) & 1) == 0) continue;
            // A slot is 41 bits wide and starts after the 5-bit template.
            const uint32_t bit_pos = 5 + 41 * slot;
            uint8_t *p = buf + i + bit_pos / 8;
            const uint32_t bit_res = bit_pos % 8;
            uint64_t v = 0;
            for (int j = 0; j < 6; ++j)
                v |= static_cast<uint64_t>(p[j]) << (8 * j);
            uint64_t t = v >> bit_res;
            // Opcode 5 in bits 37..40 with the btype bits 9..11 clear: an IP-relative branch.
            if (((t >> 37) & 0xF) != 0x5 || ((t >> 9) & 0x7) != 0) continue;
            uint32_t imm = static_cast<uint32_t>((t >> 13) & 0xFFFFF);
            imm |= static_cast<uint32_t>((t >> 36) & 1) << 20;
            const uint32_t off = imm << 4;
            const uint32_t dest = (is_encoder ? off + pc : off - pc) >> 4;
            t &= ~(static_cast<uint64_t>(0xFFFFF) << 13);
            t |= static_cast<uint64_t>(dest & 0xFFFFF) << 13;
            t &= ~(static_cast<uint64_t>(1) << 36);
            t |= static_cast<uint64_t>((dest >> 20) & 1) << 36;
            v = (v & ((static_cast<uint64_t>(1) << bit_res) - 1)) | (t << bit_res);
            for (int j = 0; j < 6; ++j)
                p[j] = static_cast<uint8_t>(v >> (8 * j));
        }
    }
    return size;
}

BCJ_DEFINE_STATELESS_INITS(ia64, ia64_convert, ia64_convert, 16, 16)
