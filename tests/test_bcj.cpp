// Branch converters: the conversion functions, the coder that runs them inside a chain, their
// properties and the one-call buffer functions.
#include "filters_test_support.h"

#include "core/filter_coders.h"
#include "filters/bcj_coder.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace filters_test;

namespace {

struct converter {
    const char *name;
    vuro_vli id;
    coder_init_fn encoder_init;
    coder_init_fn decoder_init;
    bcj_convert_fn encode_fn;
    bcj_convert_fn decode_fn;
    uint32_t alignment;
    // What 7-Zip calls the filter.
    const char *sevenzip_name;
};

const converter CONVERTERS[] = {
    {"x86", VURO_FILTER_X86, x86_encoder_init, x86_decoder_init, x86_convert, x86_convert, 1,
     "BCJ"},
    {"powerpc", VURO_FILTER_POWERPC, powerpc_encoder_init, powerpc_decoder_init, powerpc_convert,
     powerpc_convert, 4, "PPC"},
    {"ia64", VURO_FILTER_IA64, ia64_encoder_init, ia64_decoder_init, ia64_convert, ia64_convert, 16,
     "IA64"},
    {"arm", VURO_FILTER_ARM, arm_encoder_init, arm_decoder_init, arm_convert, arm_convert, 4,
     "ARM"},
    {"armthumb", VURO_FILTER_ARMTHUMB, armthumb_encoder_init, armthumb_decoder_init,
     armthumb_convert, armthumb_convert, 2, "ARMT"},
    {"arm64", VURO_FILTER_ARM64, arm64_encoder_init, arm64_decoder_init, arm64_convert,
     arm64_convert, 4, "ARM64"},
    {"sparc", VURO_FILTER_SPARC, sparc_encoder_init, sparc_decoder_init, sparc_convert,
     sparc_convert, 4, "SPARC"},
    {"riscv", VURO_FILTER_RISCV, riscv_encoder_init, riscv_decoder_init, riscv_encode, riscv_decode,
     2, "RISCV"},
};

// One direct call of a converter over a whole buffer with a fresh state: what the chain coder
// must produce however the data is cut.
bytes convert_whole(const converter &c, bool encode, bytes data, uint32_t now_pos) {
    x86_state state;
    x86_state_reset(&state);
    (encode ? c.encode_fn : c.decode_fn)(&state, now_pos, encode, data.data(), data.size());
    return data;
}

void put32le(bytes &b, size_t at, uint32_t v) {
    write32le(b.data() + at, v);
}
void put32be(bytes &b, size_t at, uint32_t v) {
    write32be(b.data() + at, v);
}

// Random bytes with many instructions that each converter acts on planted at random places,
// including back-to-back E8/E9 runs that exercise the x86 converter's memory of recent
// candidates and RISC-V AUIPC pairs and look-alikes. The rest stays random so that the data
// does not compress.
bytes planted_code(size_t n, uint32_t seed) {
    bytes b = random_bytes(n, seed);
    std::mt19937 rng(seed * 7 + 1);
    for (size_t k = 0; k < n / 24; ++k) {
        const size_t at = (rng() % (n - 16)) & ~size_t(3);
        const uint32_t r = rng();
        switch (rng() % 12) {
        case 0: // x86 CALL/JMP with a near target, sometimes in a run
            b[at] = 0xE8 | (r & 1);
            b[at + 4] = (r & 2) ? 0xFF : 0x00;
            if (r & 4) b[at + 1 + (r >> 8) % 4] = 0xE8;
            break;
        case 1: // PowerPC bl
            b[at] = 0x48 | (r & 3);
            b[at + 3] = (b[at + 3] & 0xFC) | 1;
            break;
        case 2: // IA-64 bundle with branch slots: template 0x10..0x1F, opcode 5 in slot 2
            b[at & ~size_t(15)] = 0x10 | (r & 0xF);
            break;
        case 3: // ARM BL
            b[at + 3] = 0xEB;
            break;
        case 4: // ARM-Thumb BL pair
            b[at + 1] = 0xF0 | (r & 7);
            b[at + 3] = 0xF8 | ((r >> 3) & 7);
            break;
        case 5: // ARM64 BL
            put32le(b, at, 0x94000000 | (r & 0x03FFFFFF));
            break;
        case 6: // ARM64 ADRP with a small page offset
            put32le(b, at, 0x90000000 | ((r & 3) << 29) | ((r & 0x1FFC) << 3) | (r >> 27));
            break;
        case 7: // SPARC call
            put32be(b, at, ((r & 1) ? 0x40000000 : 0x7FC00000) | (r & 0x3FFFFF));
            break;
        case 8: // RISC-V JAL ra
            b[at] = 0xEF;
            b[at + 1] = (b[at + 1] & 0xF2) | ((r & 1) << 1);
            break;
        case 9: { // RISC-V AUIPC rd + instruction using rd
            const uint32_t rd = 5 + r % 20;
            put32le(b, at, (r & 0xFFFFF000) | (rd << 7) | 0x17);
            put32le(b, at + 4, (rng() & 0xFFF07000) | (rd << 15) | 0x67);
            break;
        }
        case 10: // RISC-V AUIPC x2 that looks like a converted pair
            put32le(b, at, (r & 0xF8000000) | (1u << 27) | (r & 0x07FFC000) | 0x3117);
            break;
        default: // RISC-V AUIPC with no matching second instruction
            put32le(b, at, (r & 0xFFFFF000) | (7u << 7) | 0x17);
            break;
        }
    }
    return b;
}

// Mostly E8/E9 and 0x00/0xFF bytes: every combination of recent unconverted candidates that the
// x86 converter remembers shows up, as do the repeated target adjustments.
bytes dense_x86(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    const uint8_t common[] = {0xE8, 0xE9, 0x00, 0xFF};
    for (auto &x : b) {
        const uint32_t r = rng();
        x = (r % 10) < 6 ? common[(r >> 8) % 4] : static_cast<uint8_t>(r >> 16);
    }
    return b;
}

// Start offsets that every converter must accept: zero, an ordinary one, and one just below
// 2^32 so that positions wrap around.
std::vector<uint32_t> start_offsets(const converter &c) {
    return {0, 0x12340 * c.alignment, 0xFFFFFF00u};
}

chain_entry bcj_entry(const converter &c, bool encode, const vuro_options_bcj *opt) {
    return chain_entry{c.id, encode ? c.encoder_init : c.decoder_init,
                       const_cast<vuro_options_bcj *>(opt)};
}

void PrintTo(const converter &c, std::ostream *os) {
    *os << c.name;
}

class Converter : public ::testing::TestWithParam<converter> {};

// Encoding through the chain coder gives what one direct call gives, and decoding restores
// the input, for every way of cutting input and output, whether the converter reads the
// caller's input itself or pulls from a successor.
TEST_P(Converter, RoundTripsForAnySplitAndStartOffset) {
    const converter &c = GetParam();
    const std::pair<const char *, bytes> inputs[] = {
        {"x86-64k", read_fixture("x86-64k")},   {"planted", planted_code(24 * 1024, 11)},
        {"dense-x86", dense_x86(4 * 1024, 12)}, {"random", random_bytes(8 * 1024 + 13, 5)},
        {"tiny", random_bytes(11, 3)},
    };
    ASSERT_EQ(inputs[0].second.size(), 65536u);
    for (const auto &[input_name, input] : inputs) {
        for (uint32_t offset : start_offsets(c)) {
            const vuro_options_bcj opt{offset};
            const bytes expected = convert_whole(c, true, input, offset);
            ASSERT_TRUE(convert_whole(c, false, expected, offset) == input)
                << c.name << " " << input_name << " offset " << offset;
            for (const split &s : SPLITS) {
                SCOPED_TRACE(std::string(c.name) + " " + input_name + " offset " +
                             std::to_string(offset) + " split " + s.name);
                for (bool with_successor : {false, true}) {
                    chain enc;
                    const copy_options copy{};
                    ASSERT_EQ(with_successor
                                  ? enc.init({bcj_entry(c, true, &opt), copy_entry(&copy)})
                                  : enc.init({bcj_entry(c, true, &opt)}),
                              VURO_OK);
                    const run_result e = run_chain(enc.node, input, s, 2);
                    ASSERT_EQ(e.ret, VURO_STREAM_END);
                    ASSERT_TRUE(e.out == expected);
                }
                chain dec;
                ASSERT_EQ(dec.init({bcj_entry(c, false, &opt), copy_entry()}), VURO_OK);
                const run_result d = run_chain(dec.node, expected, s, 3);
                ASSERT_EQ(d.ret, VURO_STREAM_END);
                ASSERT_TRUE(d.out == input);
            }
        }
    }
}

// The converters were written from the format's definition; 7-Zip is an independent encoder.
// Its .7z container with the Copy method after the converter stores the converted bytes as they
// are, right after the 32-byte signature header.
TEST_P(Converter, AgreesWithSevenZip) {
    const converter &c = GetParam();
    if (!vuro_test::have_7zz()) GTEST_SKIP() << "7zz is not installed";
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vuro-bcj-" + std::to_string(getpid()) + "-" + c.name);
    std::filesystem::create_directories(dir);
    const std::pair<const char *, bytes> inputs[] = {
        {"x86-64k", read_fixture("x86-64k")},
        {"planted", planted_code(64 * 1024, 21)},
        {"dense-x86", dense_x86(16 * 1024, 22)},
    };
    for (const auto &[input_name, input] : inputs) {
        SCOPED_TRACE(std::string(c.name) + " " + input_name);
        const auto plain = dir / input_name;
        const auto archive = dir / (std::string(input_name) + ".7z");
        vuro_test::write_file(plain.string(), input);
        const std::string cmd = "7zz a -t7z -mhc=off -m0=" + std::string(c.sevenzip_name) +
                                " -m1=Copy '" + archive.string() + "' '" + plain.string() +
                                "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const bytes file = vuro_test::read_file(archive.string());
        ASSERT_GE(file.size(), 32 + input.size());
        const bytes theirs(file.begin() + 32, file.begin() + 32 + std::ptrdiff_t(input.size()));
        if (std::string(input_name) == "planted") {
            ASSERT_TRUE(theirs != input)
                << "7-Zip converted nothing: the test data misses the point";
        }

        chain enc;
        ASSERT_EQ(enc.init({bcj_entry(c, true, nullptr)}), VURO_OK);
        const run_result e = run_chain(enc.node, input, SPLITS[3]);
        EXPECT_EQ(e.ret, VURO_STREAM_END);
        EXPECT_TRUE(e.out == theirs) << "encoder output differs from 7-Zip's";

        chain dec;
        ASSERT_EQ(dec.init({bcj_entry(c, false, nullptr), copy_entry()}), VURO_OK);
        const run_result d = run_chain(dec.node, theirs, SPLITS[3]);
        EXPECT_EQ(d.ret, VURO_STREAM_END);
        EXPECT_TRUE(d.out == input) << "decoding 7-Zip's output does not restore the input";
    }
    std::filesystem::remove_all(dir);
}

// At the end of the data the bytes that could still start an instruction pass through as they
// are, however the data arrives, while the same instruction complete earlier is converted.
TEST_P(Converter, TailAtTheEndPassesThroughUnconverted) {
    const converter &c = GetParam();
    // An instruction that the converter rewrites; the tail is it without its last byte.
    bytes complete;
    switch (c.id) {
    case VURO_FILTER_X86:
        complete = {0xE8, 0, 0, 0, 0};
        break;
    case VURO_FILTER_POWERPC:
        complete = {0x48, 0, 0, 0x01};
        break;
    case VURO_FILTER_IA64:
        complete = bytes(16, 0);
        complete[0] = 0x10;  // template with a branch in slot 2
        complete[15] = 0x50; // opcode 5 in slot 2
        break;
    case VURO_FILTER_ARM:
        complete = {0, 0, 0, 0xEB};
        break;
    case VURO_FILTER_ARMTHUMB:
        complete = {0x00, 0xF0, 0x00, 0xF8};
        break;
    case VURO_FILTER_ARM64:
        complete = {0, 0, 0, 0x94};
        break;
    case VURO_FILTER_SPARC:
        complete = {0x40, 0, 0, 0};
        break;
    case VURO_FILTER_RISCV:
        complete = {0xEF, 0, 0, 0, 0x13, 0, 0, 0};
        break;
    }
    const bytes tail(complete.begin(), complete.end() - 1);
    for (size_t lead : {size_t(0), size_t(64)}) {
        bytes input(lead, 0);
        if (lead != 0) std::copy(complete.begin(), complete.end(), input.begin() + 16);
        input.insert(input.end(), tail.begin(), tail.end());
        const bytes converted = convert_whole(c, true, input, 0);
        ASSERT_TRUE(
            std::equal(tail.begin(), tail.end(), converted.end() - std::ptrdiff_t(tail.size())));
        if (lead != 0) {
            ASSERT_FALSE(std::equal(complete.begin(), complete.end(), converted.begin() + 16))
                << c.name << ": the complete instruction was not converted";
        }
        for (const split &s : SPLITS) {
            SCOPED_TRACE(std::string(c.name) + " lead " + std::to_string(lead) + " " + s.name);
            chain enc;
            ASSERT_EQ(enc.init({bcj_entry(c, true, nullptr)}), VURO_OK);
            const run_result e = run_chain(enc.node, input, s);
            EXPECT_EQ(e.ret, VURO_STREAM_END);
            EXPECT_EQ(e.out, converted);
            chain dec;
            ASSERT_EQ(dec.init({bcj_entry(c, false, nullptr), copy_entry()}), VURO_OK);
            const run_result d = run_chain(dec.node, converted, s);
            EXPECT_EQ(d.ret, VURO_STREAM_END);
            EXPECT_EQ(d.out, input);
        }
    }
}

TEST_P(Converter, RefusesMisalignedStartOffsets) {
    const converter &c = GetParam();
    for (uint32_t offset : {1u, 2u, 3u, 4u, 8u, 12u, 16u, 0x1000u + 2}) {
        const vuro_options_bcj opt{offset};
        const vuro_ret want = offset % c.alignment == 0 ? VURO_OK : VURO_OPTIONS_ERROR;
        for (bool encode : {true, false}) {
            chain ch;
            EXPECT_EQ(ch.init({bcj_entry(c, encode, &opt), copy_entry()}), want)
                << c.name << " offset " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Converter, ::testing::ValuesIn(CONVERTERS),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Converter functions on single instructions ---------------------------------------------

struct vector_case {
    const char *what;
    bcj_convert_fn fn;
    uint32_t now_pos;
    bytes in;
    bytes encoded;
    size_t returned;
};

bytes word_le(uint32_t w, size_t offset = 0) {
    bytes b(offset + 4, 0);
    write32le(b.data() + offset, w);
    return b;
}

TEST(ConverterFunctions, KnownEncodings) {
    bytes ia64_no_branch(20, 0);
    ia64_no_branch[0] = 0x14;  // template with no branch slots
    ia64_no_branch[15] = 0x50; // a branch opcode where slot 2 would be
    bytes adrp_far = word_le(0x90000000 | (1u << 23), 0x1000); // page offset 2^20: too far
    bytes riscv_jal_x0 = {0x6F, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00};
    const vector_case cases[] = {
        {"x86 call at 0", x86_convert, 0, {0xE8, 0, 0, 0, 0}, {0xE8, 5, 0, 0, 0}, 5},
        {"x86 jmp, now_pos 0x100",
         x86_convert,
         0x100,
         {0xE9, 0xFB, 0xFF, 0xFF, 0xFF},
         {0xE9, 0x00, 0x01, 0x00, 0x00},
         5},
        {"x86 far target byte",
         x86_convert,
         0,
         {0xE8, 0, 0, 0, 0x12, 0, 0, 0, 0},
         {0xE8, 0, 0, 0, 0x12, 0, 0, 0, 0},
         5},
        {"x86 4 bytes", x86_convert, 0, {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}, 0},
        {"arm bl", arm_convert, 0, {0, 0, 0, 0xEB}, {2, 0, 0, 0xEB}, 4},
        {"arm not bl, 6 bytes", arm_convert, 0, {0, 0, 0, 0xEA, 0, 0}, {0, 0, 0, 0xEA, 0, 0}, 4},
        {"armthumb bl pair",
         armthumb_convert,
         0,
         {0x00, 0xF0, 0x00, 0xF8},
         {0x00, 0xF0, 0x02, 0xF8},
         4},
        {"arm64 bl at 0x1000", arm64_convert, 0, word_le(0x94000000, 0x1000),
         word_le(0x94000400, 0x1000), 0x1004},
        {"arm64 adrp out of range", arm64_convert, 0, adrp_far, adrp_far, 0x1004},
        {"powerpc bl", powerpc_convert, 0x100, {0x48, 0, 0, 0x01}, {0x48, 0, 0x01, 0x01}, 4},
        {"sparc call", sparc_convert, 0x100, {0x40, 0, 0, 0x01}, {0x40, 0, 0, 0x41}, 4},
        {"ia64 template without branches", ia64_convert, 0, ia64_no_branch, ia64_no_branch, 16},
        {"riscv jal x0", riscv_encode, 0x1000, riscv_jal_x0, riscv_jal_x0, 2},
        {"riscv 7 bytes", riscv_encode, 0, {0xEF, 0, 0, 0, 0, 0, 0}, {0xEF, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const vector_case &v : cases) {
        bytes buf = v.in;
        x86_state state;
        x86_state_reset(&state);
        EXPECT_EQ(v.fn(&state, v.now_pos, true, buf.data(), buf.size()), v.returned) << v.what;
        EXPECT_EQ(buf, v.encoded) << v.what;
    }
}

// Bits of the instruction words that the RISC-V converter is most likely to get wrong: the
// scattered J-immediate and the AUIPC pair and look-alike forms.
TEST(ConverterFunctions, RiscvInstructionForms) {
    struct riscv_case {
        const char *what;
        uint32_t w0, w1;
        bool changes;
    };
    const riscv_case cases[] = {
        {"jal ra, -2 KiB", 0x801FF0EF, 0x00000013, true},
        {"jal t0 (x5), +1 MiB-2", 0x7FFFF2EF, 0x00000013, true},
        {"jal x0 (jump, not a call)", 0x0040006F, 0x00000013, false},
        {"auipc t1 + jalr through t1", 0x00001317, 0x00C30367, true},
        {"auipc t1 + jalr through another register", 0x00001317, 0x00C28367, false},
        {"auipc x2 that looks converted", 0x12345117 | (3u << 12) | (5u << 27), 0xDEADBEEF, true},
        {"auipc x2 with register field 2", 0x00003117 | (2u << 27), 0xDEADBEEF, false},
        {"auipc x0", 0x12345017, 0xDEADBEEF, false},
    };
    for (const riscv_case &c : cases) {
        for (uint32_t pc : {0u, 0x1000u, 0xFFFFF000u}) {
            bytes in(8);
            write32le(in.data(), c.w0);
            write32le(in.data() + 4, c.w1);
            bytes buf = in;
            const size_t done = riscv_encode(nullptr, pc, true, buf.data(), buf.size());
            EXPECT_EQ(buf != in, c.changes) << c.what << " pc " << pc;
            EXPECT_EQ(riscv_decode(nullptr, pc, false, buf.data(), buf.size()), done) << c.what;
            EXPECT_EQ(buf, in) << c.what << " pc " << pc;
        }
    }
}

// ---- The chain coder --------------------------------------------------------------------------

TEST(BcjCoder, SyncFlushIsRefused) {
    chain enc;
    ASSERT_EQ(enc.init({bcj_entry(CONVERTERS[0], true, nullptr)}), VURO_OK);
    const bytes in = random_bytes(100, 1);
    bytes out(200);
    size_t in_pos = 0, out_pos = 0;
    EXPECT_EQ(enc.node.code(enc.node.coder, nullptr, in.data(), &in_pos, in.size(), out.data(),
                            &out_pos, out.size(), VURO_SYNC_FLUSH),
              VURO_OPTIONS_ERROR);
}

TEST(BcjCoder, ConverterAloneIsNotAChain) {
    const vuro_filter filters[] = {{VURO_FILTER_X86, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_raw_encoder(&strm, filters), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_raw_decoder(&strm, filters), VURO_OPTIONS_ERROR);
    vuro_end(&strm);
}

// An error of the successor comes back unchanged, and the data produced before it was converted
// (but for the last bytes, which cannot be yet), whether the error comes in a later call or
// together with the data, as from a decoder that finds damage, and however input and output are
// cut (with room for more than the converter holds back: with less, what it holds is lost with
// the error).
TEST(BcjCoder, SuccessorErrorsPassThrough) {
    const bytes input = planted_code(4096, 4);
    const bytes whole = convert_whole(CONVERTERS[0], false, input, 0);
    for (bool with_data : {false, true}) {
        for (const split &sp : {SPLITS[0], SPLITS[3]}) {
            SCOPED_TRACE(testing::Message()
                         << (with_data ? "with the data, " : "later, ") << sp.name);
            const copy_options failing{1000, VURO_DATA_ERROR, nullptr, with_data};
            chain dec;
            ASSERT_EQ(dec.init({bcj_entry(CONVERTERS[0], false, nullptr), copy_entry(&failing)}),
                      VURO_OK);
            const run_result r = run_chain(dec.node, input, sp);
            EXPECT_EQ(r.ret, VURO_DATA_ERROR);
            ASSERT_LE(r.out.size(), 1000u);
            EXPECT_GE(r.out.size(), 1000u - 4);
            // The last bytes that came with the error can be too few to convert yet.
            const size_t unconverted = with_data ? 4 : 0;
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end() - unconverted, whole.begin()));
        }
    }
}

// Re-initialising a node of the same kind reuses its record but starts over: no held bytes,
// no end flag, no x86 history, the new start offset.
TEST(BcjCoder, ReinitializationStartsOver) {
    const bytes input = planted_code(3000, 8);
    const vuro_options_bcj second{0x400};
    for (const converter &c : CONVERTERS) {
        chain enc;
        ASSERT_EQ(enc.init({bcj_entry(c, true, nullptr)}), VURO_OK);
        // Leave the first run in the middle, with bytes held and history built up.
        size_t in_pos = 0, out_pos = 0;
        bytes out(1001);
        ASSERT_EQ(enc.node.code(enc.node.coder, nullptr, input.data(), &in_pos, 1003, out.data(),
                                &out_pos, out.size(), VURO_RUN),
                  VURO_OK);
        const void *record = enc.node.coder;
        ASSERT_EQ(enc.init({bcj_entry(c, true, &second)}), VURO_OK);
        EXPECT_EQ(enc.node.coder, record) << c.name;
        const run_result r = run_chain(enc.node, input, SPLITS[3]);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_EQ(r.out, convert_whole(c, true, input, second.start_offset)) << c.name;
    }
}

// An update changes nothing here (the start offset stays) and travels on to the successor.
TEST(BcjCoder, UpdateTravelsOnAndKeepsTheStartOffset) {
    int update_calls = 0;
    const copy_options copy{0, VURO_OK, &update_calls};
    const vuro_options_bcj first{0x1000}, changed{0x2000};
    chain enc;
    ASSERT_EQ(enc.init({bcj_entry(CONVERTERS[0], true, &first), copy_entry(&copy)}), VURO_OK);
    const vuro_filter reversed[] = {{VURO_FILTER_X86, const_cast<vuro_options_bcj *>(&changed)},
                                    {COPY_ID, nullptr},
                                    {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(enc.node.update(enc.node.coder, nullptr, nullptr, reversed), VURO_OK);
    EXPECT_EQ(update_calls, 1);
    const bytes input = planted_code(2000, 6);
    const run_result r = run_chain(enc.node, input, SPLITS[0]);
    EXPECT_EQ(r.out, convert_whole(CONVERTERS[0], true, input, first.start_offset));

    // A chain whose next filter differs is refused by the successor's check.
    const vuro_filter other[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_DELTA, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(enc.node.update(enc.node.coder, nullptr, nullptr, other), VURO_PROG_ERROR);
}

TEST(BcjCoder, AllocationFailuresAreReported) {
    // x86 needs two allocations (record and private state), the others one.
    for (const converter &c : {CONVERTERS[0], CONVERTERS[3]}) {
        for (int allowed = 0; allowed < 2; ++allowed) {
            vuro_test::failing_allocator fa(allowed + 1);
            chain ch;
            ch.allocator = &fa.a;
            const bool enough = allowed >= (c.id == VURO_FILTER_X86 ? 2 : 1);
            EXPECT_EQ(ch.init({bcj_entry(c, true, nullptr)}), enough ? VURO_OK : VURO_MEM_ERROR)
                << c.name << " allowed " << allowed;
        }
    }
}

// ---- Properties -------------------------------------------------------------------------------

TEST(BcjProperties, SizeEncodeDecode) {
    uint32_t size = 99;
    EXPECT_EQ(bcj_props_size(&size, nullptr), VURO_OK);
    EXPECT_EQ(size, 0u);
    const vuro_options_bcj zero{0}, page{0x1000};
    EXPECT_EQ(bcj_props_size(&size, &zero), VURO_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(bcj_props_size(&size, &page), VURO_OK);
    EXPECT_EQ(size, 4u);

    uint8_t props[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(bcj_props_encode(&zero, props), VURO_OK);
    EXPECT_EQ(props[0], 0xAA) << "nothing is written for offset 0";
    EXPECT_EQ(bcj_props_encode(&page, props), VURO_OK);
    EXPECT_EQ(bytes(props, props + 4), (bytes{0x00, 0x10, 0x00, 0x00}));

    void *options = nullptr;
    EXPECT_EQ(bcj_props_decode(&options, nullptr, props, 4), VURO_OK);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(static_cast<vuro_options_bcj *>(options)->start_offset, 0x1000u);
    coder_free(options, nullptr);

    // Alignment is not the properties decoder's business.
    const uint8_t odd[4] = {0x03, 0x00, 0x00, 0x80};
    options = nullptr;
    EXPECT_EQ(bcj_props_decode(&options, nullptr, odd, 4), VURO_OK);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(static_cast<vuro_options_bcj *>(options)->start_offset, 0x80000003u);
    coder_free(options, nullptr);

    const uint8_t zeros[4] = {0, 0, 0, 0};
    for (size_t n : {size_t(0), size_t(4)}) {
        options = nullptr;
        EXPECT_EQ(bcj_props_decode(&options, nullptr, zeros, n), VURO_OK);
        EXPECT_EQ(options, nullptr) << n << " bytes";
    }
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(5)}) {
        options = nullptr;
        const uint8_t five[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(bcj_props_decode(&options, nullptr, five, n), VURO_OPTIONS_ERROR);
        EXPECT_EQ(options, nullptr);
    }
}

// ---- One-call functions -----------------------------------------------------------------------

TEST(BcjBufferFunctions, RoundTripAndReturnedCounts) {
    const bytes code = read_fixture("x86-64k");
    const bytes planted = planted_code(10000 + 3, 12);
    struct pair_case {
        const char *name;
        size_t (*encode)(uint32_t, uint8_t *, size_t);
        size_t (*decode)(uint32_t, uint8_t *, size_t);
        const bytes &input;
        uint32_t offset;
    };
    const pair_case cases[] = {
        {"x86", vuro_bcj_x86_encode, vuro_bcj_x86_decode, code, 0x401000},
        {"arm64", vuro_bcj_arm64_encode, vuro_bcj_arm64_decode, planted, 0x10000},
        {"riscv", vuro_bcj_riscv_encode, vuro_bcj_riscv_decode, planted, 0x10002},
    };
    for (const pair_case &c : cases) {
        bytes buf = c.input;
        const size_t done = c.encode(c.offset, buf.data(), buf.size());
        EXPECT_NE(buf, c.input) << c.name;
        EXPECT_LE(c.input.size() - done, 7u) << c.name;
        EXPECT_GT(done, 0u);
        EXPECT_EQ(c.decode(c.offset, buf.data(), buf.size()), done) << c.name;
        EXPECT_EQ(buf, c.input) << c.name;
    }

    uint8_t four[4] = {0xE8, 0, 0, 0};
    EXPECT_EQ(vuro_bcj_x86_encode(0, four, 4), 0u);
    EXPECT_EQ(four[0], 0xE8);
    EXPECT_EQ(four[1], 0);
}

// The one-call ARM64 and RISC-V functions ignore the offset bits below the instruction
// alignment, and processing a long input piece by piece as documented gives the one-call result.
TEST(BcjBufferFunctions, OffsetsAndPieces) {
    const bytes input = planted_code(8192, 13);
    struct case_t {
        const char *name;
        size_t (*encode)(uint32_t, uint8_t *, size_t);
        uint32_t aligned, unaligned;
    };
    const case_t cases[] = {
        {"arm64", vuro_bcj_arm64_encode, 0x1000, 0x1001},
        {"arm64 (3)", vuro_bcj_arm64_encode, 0x1000, 0x1003},
        {"riscv", vuro_bcj_riscv_encode, 0x1000, 0x1001},
    };
    for (const case_t &c : cases) {
        bytes a = input, b = input;
        EXPECT_EQ(c.encode(c.aligned, a.data(), a.size()),
                  c.encode(c.unaligned, b.data(), b.size()));
        EXPECT_EQ(a, b) << c.name;

        bytes pieces = input;
        size_t pos = 0;
        std::mt19937 rng(1);
        while (pos < pieces.size()) {
            const size_t n = my_min(pieces.size() - pos, size_t(1 + rng() % 300));
            const size_t done = c.encode(c.aligned + uint32_t(pos), pieces.data() + pos, n);
            if (done == 0 && pos + n == pieces.size()) break;
            pos += done;
        }
        EXPECT_EQ(pieces, a) << c.name;
    }
}

// ---- In front of LZMA1 and LZMA2 -------------------------------------------------------------

vuro_options_lzma test_lzma_options() {
    vuro_options_lzma opt{};
    EXPECT_FALSE(vuro_lzma_preset(&opt, 6));
    opt.dict_size = 1u << 20;
    return opt;
}

bytes raw_encode(const std::vector<vuro_filter> &chain_filters, const bytes &in) {
    std::vector<vuro_filter> f = chain_filters;
    f.push_back({VURO_VLI_UNKNOWN, nullptr});
    bytes out(in.size() + in.size() / 2 + 1024);
    size_t out_pos = 0;
    const vuro_ret ret = vuro_raw_buffer_encode(f.data(), nullptr, in.data(), in.size(), out.data(),
                                                &out_pos, out.size());
    EXPECT_EQ(ret, VURO_OK);
    out.resize(ret == VURO_OK ? out_pos : 0);
    return out;
}

bytes raw_decode(const std::vector<vuro_filter> &chain_filters, const bytes &in, size_t in_start,
                 size_t out_size, vuro_ret *ret) {
    std::vector<vuro_filter> f = chain_filters;
    f.push_back({VURO_VLI_UNKNOWN, nullptr});
    bytes out(out_size);
    size_t in_pos = in_start, out_pos = 0;
    *ret = vuro_raw_buffer_decode(f.data(), nullptr, in.data(), &in_pos, in.size(), out.data(),
                                  &out_pos, out.size());
    out.resize(out_pos);
    return out;
}

TEST(BcjWithLzma, RawChainsRoundTrip) {
    vuro_options_lzma lzma = test_lzma_options();
    vuro_options_delta delta{};
    delta.type = VURO_DELTA_TYPE_BYTE;
    delta.dist = 4;
    vuro_options_bcj page{0x1000};
    const bytes code = read_fixture("x86-64k");
    const bytes planted = planted_code(40000, 17);

    struct chain_case {
        std::string name;
        std::vector<vuro_filter> filters;
    };
    std::vector<chain_case> cases;
    for (const converter &c : CONVERTERS)
        cases.push_back(
            {std::string(c.name) + "+lzma2", {{c.id, nullptr}, {VURO_FILTER_LZMA2, &lzma}}});
    cases.push_back(
        {"delta+x86+lzma2",
         {{VURO_FILTER_DELTA, &delta}, {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}}});
    cases.push_back(
        {"x86+delta+lzma2",
         {{VURO_FILTER_X86, nullptr}, {VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &lzma}}});
    cases.push_back(
        {"arm64@0x1000+lzma1", {{VURO_FILTER_ARM64, &page}, {VURO_FILTER_LZMA1, &lzma}}});
    cases.push_back(
        {"x86+arm+lzma1",
         {{VURO_FILTER_X86, nullptr}, {VURO_FILTER_ARM, &page}, {VURO_FILTER_LZMA1, &lzma}}});

    for (const chain_case &c : cases) {
        for (const bytes *input : {&code, &planted}) {
            SCOPED_TRACE(c.name + " size " + std::to_string(input->size()));
            const bytes packed = raw_encode(c.filters, *input);
            ASSERT_FALSE(packed.empty());
            vuro_ret ret;
            // LZMA1 has no end marker here, so its decoder is given exactly the output size.
            const bytes unpacked = raw_decode(c.filters, packed, 0, input->size(), &ret);
            EXPECT_TRUE(ret == VURO_OK || ret == VURO_STREAM_END) << ret;
            EXPECT_TRUE(unpacked == *input);
        }
    }

    // Inside the chain the converter hands LZMA2 exactly what converting the whole input at once
    // gives, whatever sizes LZMA2 asks for.
    for (const converter &c : CONVERTERS) {
        const bytes chained = raw_encode({{c.id, nullptr}, {VURO_FILTER_LZMA2, &lzma}}, code);
        const bytes separate =
            raw_encode({{VURO_FILTER_LZMA2, &lzma}}, convert_whole(c, true, code, 0));
        EXPECT_TRUE(chained == separate) << c.name;
    }
}

// Through the streaming interface with output handed out one byte at a time and input a few
// bytes at a time, the converter and the LZMA2 coders meet at every possible boundary.
TEST(BcjWithLzma, StreamingInTinyPieces) {
    vuro_options_lzma lzma = test_lzma_options();
    const bytes code = read_fixture("x86-64k");
    const bytes input(code.begin(), code.begin() + 12000);
    for (const converter &c : {CONVERTERS[0], CONVERTERS[7]}) {
        SCOPED_TRACE(c.name);
        const vuro_filter filters[] = {
            {c.id, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
        const bytes packed = raw_encode({filters[0], filters[1]}, input);

        auto run = [](vuro_stream &strm, const bytes &in, size_t in_step, size_t out_step) {
            bytes out;
            uint8_t buf[64];
            size_t offered = 0;
            vuro_ret ret = VURO_OK;
            for (int guard = 0; guard < 10000000 && ret == VURO_OK; ++guard) {
                if (strm.avail_in == 0 && offered < in.size()) {
                    strm.next_in = in.data() + offered;
                    strm.avail_in = my_min(in_step, in.size() - offered);
                    offered += strm.avail_in;
                }
                strm.next_out = buf;
                strm.avail_out = out_step;
                ret = vuro_code(&strm, offered == in.size() ? VURO_FINISH : VURO_RUN);
                out.insert(out.end(), buf, buf + (out_step - strm.avail_out));
            }
            EXPECT_EQ(ret, VURO_STREAM_END);
            return out;
        };

        vuro_stream enc = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_raw_encoder(&enc, filters), VURO_OK);
        EXPECT_TRUE(run(enc, input, 3, 64) == packed);
        vuro_end(&enc);

        vuro_stream dec = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_raw_decoder(&dec, filters), VURO_OK);
        EXPECT_TRUE(run(dec, packed, 5, 1) == input);
        vuro_end(&dec);
    }
}

TEST(BcjWithLzma, RawEncoderRefusesSyncFlush) {
    vuro_options_lzma lzma = test_lzma_options();
    const vuro_filter filters[] = {
        {VURO_FILTER_ARM, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_encoder(&strm, filters), VURO_OK);
    const bytes in = random_bytes(1000, 1);
    bytes out(4000);
    strm.next_in = in.data();
    strm.avail_in = in.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_OPTIONS_ERROR);
    vuro_end(&strm);
}

// 7-Zip's .xz files: the first Block's filter chain is read from its Block Header and the raw
// chain is decoded behind it.
TEST(BcjWithLzma, SevenZipXzFixturesDecodeAsRawChains) {
    const bytes expected = read_fixture("x86-64k");
    const std::pair<const char *, vuro_vli> fixtures[] = {
        {"x86-BCJ.xz", VURO_FILTER_X86},       {"x86-ARM.xz", VURO_FILTER_ARM},
        {"x86-ARMT.xz", VURO_FILTER_ARMTHUMB}, {"x86-ARM64.xz", VURO_FILTER_ARM64},
        {"x86-PPC.xz", VURO_FILTER_POWERPC},   {"x86-SPARC.xz", VURO_FILTER_SPARC},
        {"x86-IA64.xz", VURO_FILTER_IA64},     {"x86-RISCV.xz", VURO_FILTER_RISCV},
    };
    for (const auto &[name, id] : fixtures) {
        SCOPED_TRACE(name);
        const bytes xz = read_fixture(name);
        ASSERT_GT(xz.size(), 12u + 8u);
        // Block Header: size byte, flags (filter count - 1 in bits 0..1, sizes present in bits 6
        // and 7), the optional sizes, then per filter its id, properties size and properties.
        const size_t header_size = (size_t(xz[12]) + 1) * 4;
        const uint8_t flags = xz[13];
        size_t pos = 14;
        auto read_vli = [&]() {
            uint64_t v = 0;
            for (int shift = 0; pos < xz.size() && shift < 63; shift += 7) {
                const uint8_t b = xz[pos++];
                v |= uint64_t(b & 0x7F) << shift;
                if ((b & 0x80) == 0) break;
            }
            return v;
        };
        if (flags & 0x40) (void)read_vli();
        if (flags & 0x80) (void)read_vli();
        std::vector<vuro_filter> filters;
        for (int i = 0; i <= (flags & 3); ++i) {
            vuro_filter f{read_vli(), nullptr};
            const size_t props_size = read_vli();
            ASSERT_EQ(vuro_properties_decode(&f, nullptr, xz.data() + pos, props_size), VURO_OK);
            pos += props_size;
            filters.push_back(f);
        }
        ASSERT_EQ(filters.size(), 2u);
        EXPECT_EQ(filters[0].id, id);
        EXPECT_EQ(filters[1].id, VURO_FILTER_LZMA2);

        vuro_ret ret;
        const bytes out = raw_decode(filters, xz, 12 + header_size, expected.size() + 100, &ret);
        EXPECT_EQ(ret, VURO_OK);
        EXPECT_TRUE(out == expected);
        filters.push_back({VURO_VLI_UNKNOWN, nullptr});
        vuro_filters_free(filters.data(), nullptr);
    }
}

} // namespace
