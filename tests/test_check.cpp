// Integrity checks: CRC32 and CRC64 against published values and a bit-at-a-time reference,
// every processor-specific variant against the table one, SHA-256 against FIPS 180-4 vectors,
// the incremental check_state and the check-type queries.
#include "check/check.h"
#include "check/crc_impl.h"
#include "check/sha256_impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace {

// Straight from the definition: one bit per step, reflected polynomial, all-ones start and end.
template <typename T> T crc_reference(const uint8_t *buf, size_t size, T crc, T poly) {
    // Undoes the final inversion of an earlier call, so a previous result can be passed back in to
    // continue. A start value of 0 becomes all ones. With no input the two inversions cancel and
    // crc comes back unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        // The reflected form takes bits lowest first, so the byte goes into the low end of the
        // register and the shifts run to the right.
        crc ^= buf[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    }
    return ~crc;
}

// Too slow for real use but simple enough to check by eye. The constant is the CRC-32 polynomial
// with its bits reversed, to match the right shift.
uint32_t crc32_reference(const uint8_t *buf, size_t size, uint32_t crc) {
    return crc_reference<uint32_t>(buf, size, crc, 0xEDB88320);
}
// Same steps with a 64-bit register, where the byte still enters at the low end.
uint64_t crc64_reference(const uint8_t *buf, size_t size, uint64_t crc) {
    return crc_reference<uint64_t>(buf, size, crc, 0xC96C5795D7870F42);
}

// The seed fixes the contents: std::mt19937 gives the same sequence on every standard library, so
// a failing size or offset can be reproduced elsewhere. Only the low eight bits of each number are
// kept.
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

const uint8_t *bytes(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

struct crc32_variant {
    const char *name;
    crc32_fn fn;
    // Must be checked before fn is called, because running instructions the CPU does not have
    // would end the process instead of failing one test.
    bool available;
};
struct crc64_variant {
    const char *name;
    crc64_fn fn;
    bool available;
};

// Every variant built for this processor family, including those the CPU cannot run.
std::vector<crc32_variant> crc32_variants() {
    // The table variant is portable and the exported function goes through the selected one, so
    // both can run anywhere. The others are named under #if because they exist for one processor
    // family only.
    std::vector<crc32_variant> v{{"table", crc32_generic, true}, {"exported", vuro_crc32, true}};
#if defined(__aarch64__)
    v.push_back({"arm64", crc32_arm64, cpu_has_arm_crc32()});
#endif
#if defined(__x86_64__)
    v.push_back({"clmul", crc32_clmul, cpu_has_clmul()});
    v.push_back({"vpclmul", crc32_vpclmul, cpu_has_vpclmul()});
#endif
    return v;
}

std::vector<crc64_variant> crc64_variants() {
    std::vector<crc64_variant> v{{"table", crc64_generic, true}, {"exported", vuro_crc64, true}};
#if defined(__aarch64__)
    v.push_back({"pmull", crc64_pmull, cpu_has_pmull()});
#endif
#if defined(__x86_64__)
    v.push_back({"clmul", crc64_clmul, cpu_has_clmul()});
    // Carry-less multiplication comes in two widths on x86-64, each with its own CPU check, so a
    // machine may run the first and skip the second.
    v.push_back({"vpclmul", crc64_vpclmul, cpu_has_vpclmul()});
#endif
    return v;
}

// Runs `body` once per variant; variants the CPU lacks are reported and skipped.
template <typename V, typename F> void for_each_variant(const std::vector<V> &variants, F body) {
    // Collected and printed once at the end, so that a passing run still tells which variants it
    // did not cover.
    std::string skipped;
    for (const auto &v : variants) {
        if (!v.available) {
            skipped += std::string(" ") + v.name;
            continue;
        }
        // Lives until the end of this iteration and adds the variant's name to failures reported
        // inside the body. An ASSERT in the body returns from the lambda only, so the remaining
        // variants are still tried.
        SCOPED_TRACE(v.name);
        body(v);
    }
    if (!skipped.empty()) std::printf("variants not supported by this CPU:%s\n", skipped.c_str());
}

TEST(Crc, PublishedValues) {
    struct {
        const char *input;
        uint32_t crc32;
        uint64_t crc64;
    } const cases[] = {
        {"", 0, 0},
        {"123456789", 0xCBF43926, 0x995DC9BBDF1939FA},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339, 0x5B5EB8C2E54AA1C4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const size_t size = std::strlen(c.input);
        // The reference is held to the published values first, since the size and alignment test
        // takes it as the truth.
        EXPECT_EQ(crc32_reference(bytes(c.input), size, 0), c.crc32);
        EXPECT_EQ(crc64_reference(bytes(c.input), size, 0), c.crc64);
        for_each_variant(crc32_variants(), [&](const crc32_variant &v) {
            EXPECT_EQ(v.fn(bytes(c.input), size, 0), c.crc32);
        });
        for_each_variant(crc64_variants(), [&](const crc64_variant &v) {
            EXPECT_EQ(v.fn(bytes(c.input), size, 0), c.crc64);
        });
    }
}

TEST(Crc, EmptyInputKeepsPreviousValue) {
    for_each_variant(crc32_variants(), [](const crc32_variant &v) {
        // The null pointer shows that a length of 0 is settled before any read, including the
        // reads that bring a pointer to an aligned address. The value must come back as it was,
        // not reset to 0.
        EXPECT_EQ(v.fn(nullptr, 0, 0x12345678), 0x12345678u);
    });
    for_each_variant(crc64_variants(), [](const crc64_variant &v) {
        EXPECT_EQ(v.fn(nullptr, 0, 0x0123456789ABCDEF), 0x0123456789ABCDEFu);
    });
}

// Every length up to past several steps of the widest folding loop, at every start alignment,
// continuing from a non-zero previous value: this walks all alignment prologues, loop counts and
// tails.
TEST(Crc, EverySizeAndAlignmentMatchesReference) {
    // The 8 extra bytes leave room for the shifted starts: the furthest read is at 7 + 600 - 1 =
    // 606, within the 608 bytes.
    const std::vector<uint8_t> data = random_bytes(600 + 8, 1);
    for_each_variant(crc32_variants(), [&](const crc32_variant &v) {
        // Eight consecutive starts cover all remainders modulo 8, wherever the vector was
        // allocated.
        for (size_t align = 0; align < 8; ++align)
            for (size_t size = 0; size <= 600; ++size) {
                const uint8_t *p = data.data() + align;
                // Stops this variant at its first mismatch, which would otherwise be followed by
                // up to 4808 reports, one for each pair of size and alignment.
                ASSERT_EQ(v.fn(p, size, 0xA5A5A5A5), crc32_reference(p, size, 0xA5A5A5A5))
                    << "size " << size << " alignment " << align;
            }
    });
    for_each_variant(crc64_variants(), [&](const crc64_variant &v) {
        for (size_t align = 0; align < 8; ++align)
            for (size_t size = 0; size <= 600; ++size) {
                const uint8_t *p = data.data() + align;
                ASSERT_EQ(v.fn(p, size, 0xA5A5A5A5DEADBEEF),
                          crc64_reference(p, size, 0xA5A5A5A5DEADBEEF))
                    << "size " << size << " alignment " << align;
            }
    });
}

// Data fed in random pieces, each call continuing from the previous result, equals one call.
TEST(Crc, ChainedPiecesEqualOneCall) {
    const std::vector<uint8_t> data = random_bytes(20000, 2);
    // The table variant in a single call gives the expected values; its own chained run is
    // compared with them as well.
    const uint32_t whole32 = crc32_generic(data.data(), data.size(), 0);
    const uint64_t whole64 = crc64_generic(data.data(), data.size(), 0);
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        // Holds the boundaries of the pieces: piece i runs from cuts[i - 1] to cuts[i]. The same
        // cuts are used for all variants in a round, so a failure in just one of them points at
        // that variant and not at the split.
        std::vector<size_t> cuts{0};
        while (cuts.back() < data.size()) {
            // Mostly short pieces, sometimes long ones that reach the folding loops.
            const size_t piece = (rng() % 4 == 0) ? rng() % 3000 : rng() % 40;
            // The minimum trims the last piece, so the final cut is exactly the end of the data. A
            // random length of 0 repeats a cut, which puts empty calls in the middle of a chain.
            cuts.push_back(std::min(data.size(), cuts.back() + piece));
        }
        for_each_variant(crc32_variants(), [&](const crc32_variant &v) {
            // Starts at 0, as a fresh calculation does, and hands each result to the next call.
            uint32_t crc = 0;
            for (size_t i = 1; i < cuts.size(); ++i)
                crc = v.fn(data.data() + cuts[i - 1], cuts[i] - cuts[i - 1], crc);
            ASSERT_EQ(crc, whole32) << "round " << round;
        });
        for_each_variant(crc64_variants(), [&](const crc64_variant &v) {
            uint64_t crc = 0;
            for (size_t i = 1; i < cuts.size(); ++i)
                crc = v.fn(data.data() + cuts[i - 1], cuts[i] - cuts[i - 1], crc);
            ASSERT_EQ(crc, whole64) << "round " << round;
        });
    }
}

TEST(Crc, LargeBuffersMatchTableVariant) {
    const std::vector<uint8_t> data = random_bytes((4 << 20) + 77, 4);
    // Two odd offsets next to the start of the buffer make the variants enter their long loops
    // from unaligned addresses and finish with tails of different lengths.
    for (size_t offset : {size_t{0}, size_t{3}, size_t{13}}) {
        const uint8_t *p = data.data() + offset;
        const size_t size = data.size() - offset;
        const uint32_t expect32 = crc32_generic(p, size, 0);
        const uint64_t expect64 = crc64_generic(p, size, 0);
        // One slow reference pass guards the table variant itself on a large input.
        if (offset == 3) {
            // Done at one offset only, because the reference takes eight steps for each of the
            // more than four million bytes.
            EXPECT_EQ(expect32, crc32_reference(p, size, 0));
            EXPECT_EQ(expect64, crc64_reference(p, size, 0));
        }
        for_each_variant(crc32_variants(), [&](const crc32_variant &v) {
            EXPECT_EQ(v.fn(p, size, 0), expect32) << "offset " << offset;
        });
        for_each_variant(crc64_variants(), [&](const crc64_variant &v) {
            EXPECT_EQ(v.fn(p, size, 0), expect64) << "offset " << offset;
        });
    }
}

// The exported functions and the check state run the fastest variant the CPU reports.
TEST(CheckVariants, LoadTimeSelection) {
#if defined(__aarch64__)
    // Every 64-bit ARM Android device has the CRC32, PMULL and SHA2 instructions, and so does the
    // emulator the cross build is tested under, so their absence means the detection is wrong.
    EXPECT_NE(getauxval(AT_HWCAP) & (1UL << 7), 0u) << "AT_HWCAP does not report CRC32";
    EXPECT_NE(getauxval(AT_HWCAP) & (1UL << 4), 0u) << "AT_HWCAP does not report PMULL";
    EXPECT_NE(getauxval(AT_HWCAP) & (1UL << 6), 0u) << "AT_HWCAP does not report SHA2";
    // Comparing function pointers catches a fallback to the table variant, which would give
    // correct values and so go unnoticed by the value tests.
    EXPECT_EQ(crc32_impl, cpu_has_arm_crc32() ? crc32_arm64 : crc32_generic);
    EXPECT_EQ(crc64_impl, cpu_has_pmull() ? crc64_pmull : crc64_generic);
    EXPECT_EQ(sha256_blocks_impl, cpu_has_arm_sha2() ? sha256_blocks_arm64 : sha256_blocks_generic);
#elif defined(__x86_64__)
    // The order of preference is vpclmul, then clmul, then the table. The wider variant has to be
    // asked about first, because a CPU that has it may report clmul too.
    if (cpu_has_vpclmul()) {
        EXPECT_EQ(crc32_impl, crc32_vpclmul);
        EXPECT_EQ(crc64_impl, crc64_vpclmul);
    } else {
        EXPECT_EQ(crc32_impl, cpu_has_clmul() ? crc32_clmul : crc32_generic);
        EXPECT_EQ(crc64_impl, cpu_has_clmul() ? crc64_clmul : crc64_generic);
    }
    // SHA instructions are a CPU feature separate from carry-less multiplication, so this choice
    // does not follow from the branch above.
    EXPECT_EQ(sha256_blocks_impl, cpu_has_sha_ni() ? sha256_blocks_shani : sha256_blocks_generic);
#else
    // Other processors have no special variants here and must end up with the portable functions.
    EXPECT_EQ(crc32_impl, crc32_generic);
    EXPECT_EQ(crc64_impl, crc64_generic);
    EXPECT_EQ(sha256_blocks_impl, sha256_blocks_generic);
#endif
}

std::string hex(const uint8_t *p, size_t size) {
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char byte[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", p[i]);
        s += byte;
    }
    return s;
}

// Runs the whole sequence of init, updates and finish, feeding the message in parts of the given
// length. piece must not be 0, or the loop would never advance. For an empty message no update
// happens and finish follows init directly.
std::string sha256_hex(const std::string &message, size_t piece) {
    check_state check;
    check_init(&check, VURO_CHECK_SHA256);
    // The last part is cut to what is left: 65 bytes in pieces of 64 become calls of 64 and 1.
    for (size_t pos = 0; pos < message.size(); pos += piece)
        check_update(&check, VURO_CHECK_SHA256, bytes(message.c_str()) + pos,
                     std::min(piece, message.size() - pos));
    check_finish(&check, VURO_CHECK_SHA256);
    // The digest is in the buffer only after check_finish; until then it is not the final value.
    return hex(check.buffer.u8, 32);
}

// FIPS 180-4 example messages, and lengths around the padding boundary: up to 55 bytes the
// length fits in the same block, from 56 it needs another one.
TEST(Sha256, KnownDigests) {
    // Padding adds at least a marker byte and an eight-byte length: 55 + 9 = 64 fills one block.
    // 119 and 120 test the same edge one block later, as 119 + 9 = 128. A million bytes are
    // exactly 15625 blocks, so their padding needs a block of its own.
    struct {
        std::string message;
        const char *digest;
    } const cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.message.size()));
        // Whole message at once, then pieces that straddle block boundaries in different ways.
        for (size_t piece : {c.message.size() + 1, size_t{1}, size_t{7}, size_t{64}, size_t{65}})
            EXPECT_EQ(sha256_hex(c.message, piece), c.digest) << "pieces of " << piece;
    }
}

// The compression functions using processor instructions against the portable one, over many
// blocks at once and from chained starting hashes.
TEST(Sha256, BlockVariantsMatchPortable) {
    // Uses the same member names as the CRC variants, name and available, which is what
    // for_each_variant needs from its element type.
    struct variant {
        const char *name;
        sha256_blocks_fn fn;
        bool available;
    };
    // The selected function is tested under its own entry even when it is the portable one or also
    // appears below by name.
    std::vector<variant> variants{{"selected", sha256_blocks_impl, true}};
#if defined(__x86_64__)
    variants.push_back({"sha-ni", sha256_blocks_shani, cpu_has_sha_ni()});
#endif
#if defined(__aarch64__)
    variants.push_back({"armv8", sha256_blocks_arm64, cpu_has_arm_sha2()});
#endif
    // Forty blocks of 64 bytes, which is the largest count used below.
    const std::vector<uint8_t> data = random_bytes(64 * 40, 5);
    for_each_variant(variants, [&](const variant &v) {
        for (size_t count : {size_t{1}, size_t{2}, size_t{40}}) {
            // An arbitrary state in place of the standard starting hash, as if earlier blocks had
            // gone before. All ones, a lone top bit and 0 provoke carries and sign mistakes in the
            // additions. The functions update the state in place, so both need their own copy of
            // the same start.
            uint32_t expect[8] = {1, 2, 3, 4, 0xFFFFFFFF, 0x80000000, 0x12345678, 0};
            uint32_t got[8];
            std::memcpy(got, expect, sizeof(got));
            sha256_blocks_generic(expect, data.data(), count);
            v.fn(got, data.data(), count);
            // Wrapped in vectors so that the contents of the arrays are compared and, on failure,
            // printed; the bare arrays would compare as addresses.
            EXPECT_EQ(std::vector<uint32_t>(got, got + 8),
                      std::vector<uint32_t>(expect, expect + 8))
                << count << " blocks";
        }
    });
}

TEST(CheckState, FinishStoresValueInFormatByteOrder) {
    const uint8_t *msg = bytes("123456789");
    // The CRCs are stored lowest byte first: 0xCBF43926 becomes 26 39 F4 CB. The SHA-256 digest is
    // kept in its usual written order.
    struct {
        vuro_check type;
        std::vector<uint8_t> value;
    } const cases[] = {
        {VURO_CHECK_CRC32, {0x26, 0x39, 0xF4, 0xCB}},
        {VURO_CHECK_CRC64, {0xFA, 0x39, 0x19, 0xDF, 0xBB, 0xC9, 0x5D, 0x99}},
        {VURO_CHECK_SHA256, {0x15, 0xe2, 0xb0, 0xd3, 0xc3, 0x38, 0x91, 0xeb, 0xb0, 0xf1, 0xef,
                             0x60, 0x9e, 0xc4, 0x19, 0x42, 0x0c, 0x20, 0xe3, 0x20, 0xce, 0x94,
                             0xc6, 0x5f, 0xbc, 0x8c, 0x33, 0x12, 0x44, 0x8e, 0xb2, 0x25}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // Guards the comparison below, which reads as many bytes from the state as the table
        // lists.
        ASSERT_EQ(c.value.size(), vuro_check_size(c.type));
        check_state check;
        // Reinitialising must forget an earlier use of the same state.
        check_init(&check, c.type);
        check_update(&check, c.type, bytes("stale data"), 10);
        check_init(&check, c.type);
        // The message is split 4 + 5, so the state has to carry a partial result from one update
        // to the next.
        check_update(&check, c.type, msg, 4);
        check_update(&check, c.type, msg + 4, 5);
        check_finish(&check, c.type);
        EXPECT_EQ(std::vector<uint8_t>(check.buffer.u8, check.buffer.u8 + c.value.size()), c.value);
    }
}

// These calls must do nothing for ids with no computation, so code that handles a Block can call
// them without asking about the type first. Id 0 belongs here too: it is supported, but there is
// nothing to compute.
TEST(CheckState, UncomputedTypesLeaveStateAlone) {
    for (uint32_t id : {0u, 2u, 7u, 13u, 15u}) {
        const auto type = static_cast<vuro_check>(id);
        check_state check;
        // A fill pattern other than 0 makes a cleared state visible as well as one with data
        // written to it.
        std::memset(&check, 0x5A, sizeof(check));
        check_init(&check, type);
        check_update(&check, type, bytes("abc"), 3);
        check_finish(&check, type);
        for (size_t i = 0; i < sizeof(check); ++i)
            ASSERT_EQ(reinterpret_cast<const uint8_t *>(&check)[i], 0x5A) << "type " << id;
    }
}

TEST(CheckType, SizeAndSupport) {
    // Sizes grow in steps of three identifiers; only 0, 1, 4 and 10 are computed.
    const uint32_t sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
    // The bound is inclusive and must stay at 15, the last index of the table.
    for (uint32_t id = 0; id <= VURO_CHECK_ID_MAX; ++id) {
        const auto type = static_cast<vuro_check>(id);
        EXPECT_EQ(vuro_check_size(type), sizes[id]) << id;
        // Size and support are separate questions: id 2 has a known size of 4, so its field can be
        // stepped over in a file even though its value cannot be verified.
        EXPECT_EQ(vuro_check_is_supported(type), id == 0 || id == 1 || id == 4 || id == 10) << id;
    }
    EXPECT_EQ(vuro_check_size(VURO_CHECK_SHA256), 32u);
    // A buffer of VURO_CHECK_SIZE_MAX bytes therefore holds the longest check field, 64 bytes.
    EXPECT_LE(vuro_check_size(static_cast<vuro_check>(15)), uint32_t{VURO_CHECK_SIZE_MAX});
    for (uint32_t id : {16u, 255u, 0x7FFFFFFFu}) {
        // UINT32_MAX marks an invalid id because 0 is already taken as the true size for id 0.
        // Callers must test for it before adding the size to anything.
        EXPECT_EQ(vuro_check_size(static_cast<vuro_check>(id)), UINT32_MAX) << id;
        EXPECT_FALSE(vuro_check_is_supported(static_cast<vuro_check>(id))) << id;
    }
}

} // namespace
