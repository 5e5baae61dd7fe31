// lzip decoder: dictionary sizes, member versions, the trailer checks, concatenated members
// and what may follow them, notices, the memory limit, and damaged or cut-short members.
#include "formats_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace formats_test;

constexpr uint64_t LZMA_STATE = 33216 + 32768;

TEST(LzipDecoder, DictionaryByte) {
    // A limit of one byte stops every member after its header and reports the need.
    struct {
        uint8_t byte;
        uint32_t size; // 0: invalid
    } cases[] = {
        {0x0C, 4096}, {0x14, 1u << 20}, {0x37, 7864320}, {0x1D, 512u << 20}, {0xED, 4608},
        {0x0B, 0},    {0x1E, 0},        {0x2C, 0},       {0x00, 0},          {0xFF, 0},
    };
    for (const auto &c : cases) {
        const bytes head{'L', 'Z', 'I', 'P', 1, c.byte};
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_lzip_decoder(&strm, 1, 0), VURO_OK);
        uint8_t out[16];
        strm.next_in = head.data();
        strm.avail_in = head.size();
        strm.next_out = out;
        strm.avail_out = sizeof out;
        const vuro_ret ret = vuro_code(&strm, VURO_RUN);
        if (c.size == 0) {
            EXPECT_EQ(ret, VURO_DATA_ERROR) << int(c.byte);
        } else {
            EXPECT_EQ(ret, VURO_MEMLIMIT_ERROR) << int(c.byte);
            EXPECT_EQ(vuro_memusage(&strm), c.size + LZMA_STATE) << int(c.byte);
        }
        vuro_end(&strm);
    }
}

TEST(LzipDecoder, MembersOfBothVersions) {
    const bytes text = sample_text(65536);
    const bytes inputs[] = {{}, {'a'}, bytes(text.begin(), text.begin() + 777), text};
    for (uint8_t version : {0, 1}) {
        for (uint8_t dict : {lzip_dict_byte(12), lzip_dict_byte(16, 3), lzip_dict_byte(23)}) {
            for (const bytes &in : inputs) {
                const bytes member = lzip_member(in, version, dict);
                SCOPED_TRACE(testing::Message() << "version " << int(version) << ", dict byte "
                                                << int(dict) << ", " << in.size() << " bytes");
                EXPECT_TRUE(decodes_to(lzip_decoder(), member, in));
                EXPECT_TRUE(decodes_to(lzip_decoder(0), member, in));
                EXPECT_TRUE(decodes_to(auto_decoder(), member, in));
            }
        }
    }
}

// Each field of the trailer is compared; VURO_IGNORE_CHECK skips only the CRC32.
TEST(LzipDecoder, TrailerMismatches) {
    const bytes data = sample_text(3000);
    struct {
        uint8_t version;
        size_t from_end; // offset of the damaged byte from the end of the member
        vuro_ret plain, ignoring_check;
    } cases[] = {
        {0, 12, VURO_DATA_ERROR, VURO_STREAM_END}, // CRC32
        {0, 9, VURO_DATA_ERROR, VURO_STREAM_END},  // CRC32, top byte
        {0, 8, VURO_DATA_ERROR, VURO_DATA_ERROR},  // data size
        {0, 1, VURO_DATA_ERROR, VURO_DATA_ERROR},  // data size, top byte
        {1, 20, VURO_DATA_ERROR, VURO_STREAM_END}, // CRC32
        {1, 16, VURO_DATA_ERROR, VURO_DATA_ERROR}, // data size
        {1, 8, VURO_DATA_ERROR, VURO_DATA_ERROR},  // member size
        {1, 1, VURO_DATA_ERROR, VURO_DATA_ERROR},  // member size, top byte
    };
    for (const auto &c : cases) {
        for (int delta : {1, -1}) {
            bytes member = lzip_member(data, c.version);
            member[member.size() - c.from_end] += uint8_t(delta);
            SCOPED_TRACE(testing::Message() << "version " << int(c.version) << ", byte "
                                            << c.from_end << " from the end, " << delta);
            EXPECT_EQ(run_decoder(lzip_decoder(0), member).ret, c.plain);
            EXPECT_EQ(run_decoder(lzip_decoder(VURO_IGNORE_CHECK), member).ret, c.ignoring_check);
            EXPECT_EQ(run_decoder(auto_decoder(VURO_IGNORE_CHECK), member).ret, c.ignoring_check);
        }
    }
}

TEST(LzipDecoder, ConcatenatedMembersAndWhatFollows) {
    const bytes a = sample_text(2000), b = vuro_test::random_bytes(1500, 3);
    const bytes first = lzip_member(a, 0), second = lzip_member(b, 1);
    const bytes both = concat(first, second);
    EXPECT_TRUE(decodes_to(lzip_decoder(), both, concat(a, b)));
    EXPECT_TRUE(decodes_to(auto_decoder(), both, concat(a, b)));

    // Without VURO_CONCATENATED the first member is the whole file.
    run_result r = run_decoder(lzip_decoder(0), both);
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_EQ(r.out, a);
    EXPECT_EQ(r.in_used, first.size());

    // Trailing data is left to the caller, from the first byte that breaks the magic on;
    // bytes that matched its start stay consumed.
    struct {
        bytes tail;
        size_t consumed;
    } tails[] = {{{'g', 'a', 'r'}, 0}, {{'L', 'Z', 'X', 'Y'}, 2}, {{0}, 0}};
    for (const auto &t : tails) {
        r = run_decoder(lzip_decoder(), concat(both, t.tail));
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_EQ(r.out, concat(a, b));
        EXPECT_EQ(r.in_used, both.size() + t.consumed);
    }
    // The automatic decoder reads the whole input as one file: a tail is damage there.
    EXPECT_EQ(run_decoder(auto_decoder(), concat(both, {'g'})).ret, VURO_DATA_ERROR);
    EXPECT_EQ(run_decoder(auto_decoder(), concat(both, {'L', 'Z', 'X'})).ret, VURO_DATA_ERROR);
    EXPECT_EQ(run_decoder(auto_decoder(0), concat(both, {'g'})).ret, VURO_STREAM_END);

    // A file cut inside the magic of a later member lost that member: damage for both
    // decoders, whether the cut piece arrives with the members or in calls of its own.
    const uint8_t magic[] = {'L', 'Z', 'I', 'P'};
    for (size_t cut = 1; cut <= 3; ++cut) {
        const bytes file = concat(both, bytes(magic, magic + cut));
        for (size_t step : {size_t(0), size_t(1)}) {
            r = run_decoder(lzip_decoder(), file, step);
            EXPECT_EQ(r.ret, VURO_DATA_ERROR) << cut << " bytes, steps " << step;
            EXPECT_EQ(r.out, concat(a, b)) << cut << " bytes, steps " << step;
            EXPECT_EQ(run_decoder(auto_decoder(), file, step).ret, VURO_DATA_ERROR)
                << cut << " bytes, steps " << step;
        }
    }

    // More members may come until the caller finishes.
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_lzip_decoder(&strm, UINT64_MAX, VURO_CONCATENATED), VURO_OK);
    bytes out(a.size() + b.size() + 1);
    strm.next_in = first.data();
    strm.avail_in = first.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    strm.next_in = second.data();
    strm.avail_in = second.size();
    EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    EXPECT_EQ(strm.total_out, a.size() + b.size());
    vuro_end(&strm);
}

TEST(LzipDecoder, NotLzipOrLaterVersion) {
    // The automatic decoder hands whatever starts with "L" to the lzip decoder; anything else
    // is taken for .lzma.
    struct {
        bytes in;
        vuro_ret ret, auto_ret;
    } cases[] = {
        {{'L', 'Z', 'X'}, VURO_FORMAT_ERROR, VURO_FORMAT_ERROR},
        {{'L', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, VURO_FORMAT_ERROR, VURO_FORMAT_ERROR},
        {{'l', 'Z', 'I', 'P'}, VURO_FORMAT_ERROR, VURO_BUF_ERROR},
        {{'L', 'Z', 'I', 'P', 2, 0x14}, VURO_OPTIONS_ERROR, VURO_OPTIONS_ERROR},
        {{'L', 'Z', 'I', 'P', 0xFF}, VURO_OPTIONS_ERROR, VURO_OPTIONS_ERROR},
        {{}, VURO_BUF_ERROR, VURO_BUF_ERROR},
        // A first member may not end inside its magic.
        {{'L', 'Z', 'I'}, VURO_BUF_ERROR, VURO_BUF_ERROR},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_decoder(lzip_decoder(), c.in).ret, c.ret) << c.in.size();
        EXPECT_EQ(run_decoder(auto_decoder(), c.in).ret, c.auto_ret) << c.in.size();
    }
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_lzip_decoder(&strm, UINT64_MAX, 0x40), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_lzip_decoder(&strm, UINT64_MAX, 0x3F), VURO_OK);
    vuro_end(&strm);
}

TEST(LzipDecoder, CheckNoticeOncePerMember) {
    const bytes a = sample_text(500);
    const bytes file = concat(lzip_member(a, 1), lzip_member(a, 0));
    for (size_t step : {size_t(0), size_t(1)}) {
        const run_result r =
            run_decoder(lzip_decoder(VURO_CONCATENATED | VURO_TELL_ANY_CHECK), file, step);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_EQ(r.out, concat(a, a));
        EXPECT_EQ(r.notices, (std::vector<vuro_ret>{VURO_GET_CHECK, VURO_GET_CHECK}));
    }
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_lzip_decoder(&strm, UINT64_MAX, 0), VURO_OK);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_CRC32);
    vuro_end(&strm);
}

TEST(LzipDecoder, MemoryLimitAndContinuation) {
    const bytes a = sample_text(2000);
    const bytes file =
        concat(lzip_member(a, 1, lzip_dict_byte(16)), lzip_member(a, 1, lzip_dict_byte(20)));
    const uint64_t small = (1u << 16) + LZMA_STATE, large = (1u << 20) + LZMA_STATE;
    EXPECT_EQ(run_decoder(lzip_decoder(VURO_CONCATENATED, 0), file).ret, VURO_MEMLIMIT_ERROR);

    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_lzip_decoder(&strm, small, VURO_CONCATENATED), VURO_OK);
    bytes out(2 * a.size() + 1);
    strm.next_in = file.data();
    strm.avail_in = file.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // The first member fits; the second asks for more.
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(strm.total_out, a.size());
    EXPECT_EQ(vuro_memusage(&strm), large);
    EXPECT_EQ(vuro_memlimit_get(&strm), small);
    EXPECT_EQ(vuro_memlimit_set(&strm, large - 1), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_set(&strm, large), VURO_OK);
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(out, concat(a, a));
    vuro_end(&strm);
}

TEST(LzipDecoder, HugeDictionaryRefusedBeforeAllocation) {
    vuro_test::counting_allocator counter;
    const vuro_allocator allocator = counter.table();
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = &allocator;
    ASSERT_EQ(vuro_lzip_decoder(&strm, 64u << 20, 0), VURO_OK);
    const bytes head{'L', 'Z', 'I', 'P', 1, 0x1D, 0, 0, 0, 0, 0};
    uint8_t out[16];
    strm.next_in = head.data();
    strm.avail_in = head.size();
    strm.next_out = out;
    strm.avail_out = sizeof out;
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
    vuro_end(&strm);
    for (size_t size : counter.sizes)
        EXPECT_LT(size, 1u << 20);
    EXPECT_TRUE(counter.live.empty());
}

// Cutting a member anywhere is an error. Changing any byte to any value is an error or, where
// the change does not alter the data (a larger dictionary, a version 0 header that leaves the
// member size as trailing bytes), the original data: the CRC32 and the sizes catch every change
// to what they cover. One handle serves every run, set up again each time.
TEST(LzipDecoder, TruncatedAndDamagedMembers) {
    const bytes data = sample_text(300);
    vuro_stream strm = VURO_STREAM_INIT;
    for (uint8_t version : {0, 1}) {
        const bytes member = lzip_member(data, version, lzip_dict_byte(12));
        SCOPED_TRACE(testing::Message() << "version " << int(version));
        for (size_t n = 0; n < member.size(); ++n) {
            const bytes cut(member.begin(), member.begin() + n);
            const run_result r = run_decoder(lzip_decoder(VURO_CONCATENATED, 1u << 20), cut, 0, 0,
                                             VURO_FINISH, data.size() * 2, &strm);
            EXPECT_TRUE(r.ret == VURO_BUF_ERROR || r.ret == VURO_DATA_ERROR)
                << "cut to " << n << " bytes: " << r.ret;
        }
        for (size_t pos = 0; pos < member.size(); ++pos) {
            for (int x = 1; x < 256; ++x) {
                bytes damaged = member;
                damaged[pos] ^= uint8_t(x);
                const run_result r = run_decoder(lzip_decoder(VURO_CONCATENATED, 1u << 20), damaged,
                                                 0, 0, VURO_FINISH, data.size() * 2, &strm);
                if (r.ret == VURO_STREAM_END) {
                    EXPECT_EQ(r.out, data) << "byte " << pos << " ^ " << x;
                } else if (r.ret == VURO_OK) { // garbage up to the output cap, still going
                    EXPECT_EQ(r.out.size(), data.size() * 2) << "byte " << pos << " ^ " << x;
                }
            }
        }
    }
    vuro_end(&strm);
}

} // namespace
