// RISC-V branch converter: JAL with rd x1 or x5 (calls), and AUIPC followed by an instruction
// that uses the AUIPC's register (a call or an address computation through a register pair).
// A converted pair is stored as an AUIPC with rd x2 carrying the second instruction's low bits,
// then the absolute target big-endian. Real AUIPCs with rd x2 that look like such a pair are
// rewritten too so that decoding stays unambiguous; that is why the two directions differ.
#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

namespace {

// JAL whose rd is x1 or x5 (b0 0xEF puts rd bit 0 in it; b1 holds rd bits 1..4).
VURO_ALWAYS_INLINE bool riscv_is_call_jal(const uint8_t *p) {
    return p[0] == 0xEF && (p[1] & 0x0D) == 0;
}

VURO_ALWAYS_INLINE bool riscv_is_auipc(const uint8_t *p) {
    return (p[0] & 0x7F) == 0x17;
}

// The AUIPC's rd is neither x0 nor x2.
VURO_ALWAYS_INLINE bool riscv_auipc_rd_usable(uint32_t inst) {
    return (inst & 0xE80) != 0;
}

// inst2 is a 32-bit instruction whose rs1 is the AUIPC's rd.
VURO_ALWAYS_INLINE bool riscv_pair_matches(uint32_t inst, uint32_t inst2) {
    return (((inst2 - 3) ^ (inst << 8)) & 0xF8003) == 0;
}

// An AUIPC with rd x2, bits 12..13 set and a register number in bits 27..31 other than x0 and
// x2: exactly what a converted pair looks like.
VURO_ALWAYS_INLINE bool riscv_looks_converted(uint32_t inst) {
    return 0x3BA40000u + (inst << 18) < ((inst >> 27) & 0x1D);
}

// The rewrites of each instruction form, one set per direction; each undoes the other.
struct riscv_encoding {
    // JAL: the scattered J-immediate becomes the absolute target, address bits 17..20 in the
    // high nibble of byte 1, bits 9..16 in byte 2 and bits 1..8 in byte 3.
    static VURO_ALWAYS_INLINE void jal(uint8_t *p, uint32_t pc) {
        const uint32_t inst = read32le(p);
        const uint32_t imm = ((inst >> 31) << 20) | (((inst >> 21) & 0x3FF) << 1) |
                             (((inst >> 20) & 1) << 11) | (inst & 0xFF000);
        const uint32_t a = imm + pc;
        p[1] = static_cast<uint8_t>((p[1] & 2) | ((a >> 13) & 0xF0));
        p[2] = static_cast<uint8_t>(a >> 9);
        p[3] = static_cast<uint8_t>(a >> 1);
    }

    // An AUIPC pair becomes an AUIPC with rd x2 carrying the second instruction's low bits,
    // followed by the pair's target big-endian: AUIPC's upper part plus the sign-extended
    // 12-bit immediate of the second instruction.
    static VURO_ALWAYS_INLINE void pair(uint8_t *p, uint32_t inst, uint32_t inst2, uint32_t pc) {
        const uint32_t a = (inst & 0xFFFFF000) + (inst2 >> 20) - ((inst2 >> 31) << 12) + pc;
        write32le(p, 0x117 | (inst2 << 12));
        write32be(p + 4, a);
    }

    // A real AUIPC with rd x2 that looks like a converted pair is moved out of the way.
    static VURO_ALWAYS_INLINE void lookalike(uint8_t *p, uint32_t inst, uint32_t /*pc*/) {
        const uint32_t r = inst >> 27;
        const uint32_t f = read32le(p + 4);
        write32le(p, 0x17 | (r << 7) | (f & 0xFFFFF000));
        write32le(p + 4, (inst >> 12) | (f << 20));
    }
};

struct riscv_decoding {
    static VURO_ALWAYS_INLINE void jal(uint8_t *p, uint32_t pc) {
        const uint32_t a = (static_cast<uint32_t>(p[1] & 0xF0) << 13) |
                           (static_cast<uint32_t>(p[2]) << 9) | (static_cast<uint32_t>(p[3]) << 1);
        const uint32_t imm = a - pc;
        p[1] = static_cast<uint8_t>((p[1] & 2) | ((imm >> 8) & 0xF0));
        p[2] = static_cast<uint8_t>(((imm >> 16) & 0x0F) | (((imm >> 11) & 1) << 4) |
                                    (((imm >> 1) & 7) << 5));
        p[3] = static_cast<uint8_t>(((imm >> 4) & 0x7F) | (((imm >> 20) & 1) << 7));
    }

    // In encoded data a usable-rd AUIPC with a matching second word is a real AUIPC with rd x2
    // that the encoder moved out of the way.
    static VURO_ALWAYS_INLINE void pair(uint8_t *p, uint32_t inst, uint32_t inst2,
                                        uint32_t /*pc*/) {
        write32le(p, 0x117 | (inst2 << 12));
        write32le(p + 4, (inst & 0xFFFFF000) | (inst2 >> 20));
    }

    // A converted pair: rebuild the AUIPC and the second instruction from the target.
    static VURO_ALWAYS_INLINE void lookalike(uint8_t *p, uint32_t inst, uint32_t pc) {
        const uint32_t r = inst >> 27;
        const uint32_t d = read32be(p + 4) - pc;
        write32le(p, 0x17 | (r << 7) | ((d + 0x800) & 0xFFFFF000));
        write32le(p + 4, (inst >> 12) | (d << 20));
    }
};

// Both directions scan alike and apply the same tests, so that the decoder meets every
// rewritten instruction exactly where the encoder left it.
template <typename rewrite> size_t riscv_convert(uint32_t now_pos, uint8_t *buf, size_t size) {
    if (size < 8) return 0;
    size_t i = 0;
    while (i <= size - 8) {
        uint8_t *p = buf + i;
        const uint32_t pc = now_pos + static_cast<uint32_t>(i);

        if (riscv_is_call_jal(p)) {
            rewrite::jal(p, pc);
            i += 4;
            continue;
        }

        if (riscv_is_auipc(p)) {
            const uint32_t inst = read32le(p);
            if (riscv_auipc_rd_usable(inst)) {
                const uint32_t inst2 = read32le(p + 4);
                if (!riscv_pair_matches(inst, inst2)) {
                    i += 6;
                    continue;
                }
                rewrite::pair(p, inst, inst2, pc);
                i += 8;
                continue;
            }
            if (!riscv_looks_converted(inst)) {
                i += 4;
                continue;
            }
            rewrite::lookalike(p, inst, pc);
            i += 8;
            continue;
        }

        i += 2;
    }
    return i;
}

} // namespace

size_t riscv_encode(void * /*simple*/, uint32_t now_pos, bool /*is_encoder*/, uint8_t *buf,
                    size_t size) {
    return riscv_convert<riscv_encoding>(now_pos, buf, size);
}

size_t riscv_decode(void * /*simple*/, uint32_t now_pos, bool /*is_encoder*/, uint8_t *buf,
                    size_t size) {
    return riscv_convert<riscv_decoding>(now_pos, buf, size);
}

BCJ_DEFINE_STATELESS_INITS(riscv, riscv_encode, riscv_decode, 8, 2)
