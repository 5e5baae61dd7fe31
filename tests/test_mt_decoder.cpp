// Threaded .xz Stream decoder: the same output as the single-threaded decoder on files from our
// encoders and from 7-Zip, errors in Block order or at once with VURO_FAIL_FAST, both memory
// limits, allocation failures, and random splits and thread counts on a reused handle.
#include "mt_decoder_test_support.h"
#include "mt_test_support.h"
#include "xz_test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using mt_decoder_test::block_plan;
using mt_decoder_test::build_stream;
using mt_decoder_test::bytes;
using mt_decoder_test::mt_decode;
using mt_decoder_test::mt_params;
using mt_decoder_test::mt_result;
using mt_decoder_test::plain_of;
using mt_decoder_test::stream_map;
using mt_decoder_test::text_blocks;
using mt_test::locked_allocator;

bool is_prefix(const bytes &prefix, const bytes &of) {
    return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

// A Stream made by the single-threaded Stream encoder: one Block without sizes in its header.
bytes single_threaded_stream(const bytes &plain) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_easy_encoder(&strm, 1, VURO_CHECK_CRC32), VURO_OK);
    bytes out(plain.size() + plain.size() / 2 + 4096);
    strm.next_in = plain.data();
    strm.avail_in = plain.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    out.resize(strm.total_out);
    vuro_end(&strm);
    return out;
}

// The threaded encoder's output: every Block Header carries both sizes.
bytes threaded_encoder_stream(const bytes &plain, uint64_t block_size) {
    vuro_mt mt{};
    mt.threads = 4;
    mt.block_size = block_size;
    mt.preset = 1;
    mt.check = VURO_CHECK_CRC64;
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    bytes out(plain.size() * 2 + 100 * (plain.size() / block_size + 1) + 4096);
    strm.next_in = plain.data();
    strm.avail_in = plain.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    vuro_ret ret = VURO_OK;
    while (ret == VURO_OK)
        ret = vuro_code(&strm, VURO_FINISH);
    EXPECT_EQ(ret, VURO_STREAM_END);
    out.resize(strm.total_out);
    vuro_end(&strm);
    return out;
}

// 7zz -mmt=4 cuts input above 1 MiB into Blocks with both sizes in every Block Header, so its
// files decode on workers.
bool sevenzip_multiblock(const bytes &plain, bytes *xz) {
    if (!vuro_test::have_7zz()) return false;
    const vuro_test::temp_file in(".bin");
    const vuro_test::temp_file out(".xz");
    vuro_test::write_file(in.path, plain);
    const std::string cmd = "7zz a -txz -mmt=4 -m0=lzma2:d=64k -bso0 -bsp0 '" + out.path + "' '" +
                            in.path + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    *xz = vuro_test::read_file(out.path);
    EXPECT_GT(xz->size(), 13u);
    EXPECT_EQ(xz->size() > 13 ? (*xz)[13] & 0xC0 : 0, 0xC0) << "7zz wrote both sizes";
    return !xz->empty();
}

TEST(MtDecoder, RefusesBadOptions) {
    const struct {
        uint32_t threads;
        uint32_t flags;
        vuro_ret expected;
    } cases[] = {
        {0, 0, VURO_OPTIONS_ERROR},
        {VURO_THREADS_MAX + 1, 0, VURO_OPTIONS_ERROR},
        {2, 0x40, VURO_OPTIONS_ERROR},
        {VURO_THREADS_MAX, 0x3F, VURO_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threads);
        vuro_mt mt{};
        mt.threads = c.threads;
        mt.flags = c.flags;
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_stream_decoder_mt(&strm, &mt), c.expected);
        if (c.expected != VURO_OK) {
            EXPECT_EQ(strm.internal, nullptr) << "handle ended";
        }
        vuro_end(&strm);
    }
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_stream_decoder_mt(&strm, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_stream_decoder_mt(nullptr, nullptr), VURO_PROG_ERROR);
}

// Every kind of file decodes to what the single-threaded decoder makes of it, for thread counts
// below, at and above the Block count and for small and large pieces of input and output.
TEST(MtDecoder, SameOutputAsSingleThreadedDecoder) {
    struct file_case {
        std::string name;
        bytes xz;
        uint32_t flags;
    };
    std::vector<file_case> files;
    const auto sized = text_blocks({40000, 70000, 1, 30000, 65536, 50000, 9000});
    files.push_back({"sized Blocks", build_stream(sized), 0});
    files.push_back({"Blocks without sizes", build_stream(text_blocks({30000, 20000}, false)), 0});
    files.push_back({"single-threaded encoder", single_threaded_stream(plain_of(sized)), 0});
    files.push_back({"threaded encoder",
                     threaded_encoder_stream(mt_decoder_test::text_data(300000, 5), 40000), 0});
    files.push_back({"threaded encoder, 1-byte Blocks",
                     threaded_encoder_stream(mt_decoder_test::text_data(300, 6), 1), 0});
    files.push_back({"threaded encoder, one short Block",
                     threaded_encoder_stream(mt_decoder_test::text_data(3000, 7), 1 << 20), 0});
    {
        auto mixed = text_blocks({20000, 30000, 25000, 10000, 40000});
        mixed[1].sized = false;
        mixed[4].sized = false;
        files.push_back({"sized and unsized Blocks", build_stream(mixed), 0});
    }
    {
        std::vector<block_plan> empties = {{{}}, {mt_decoder_test::text_data(5000, 9)}, {{}}, {{}}};
        files.push_back({"empty Blocks", build_stream(empties, VURO_CHECK_CRC32), 0});
    }
    files.push_back({"no Blocks", build_stream({}), 0});
    files.push_back({"incompressible",
                     build_stream({{vuro_test::random_bytes(100000, 3)}}, VURO_CHECK_SHA256), 0});
    {
        bytes two = build_stream(text_blocks({20000, 20000}), VURO_CHECK_NONE);
        const bytes second = build_stream(text_blocks({15000, 1, 15000}), VURO_CHECK_CRC32);
        two.insert(two.end(), 8, 0x00); // Stream Padding
        two.insert(two.end(), second.begin(), second.end());
        files.push_back({"concatenated", two, VURO_CONCATENATED});
    }
    files.push_back({"7zz without sizes", vuro_test::read_fixture("text1m-multiblock.xz"), 0});
    bytes peer;
    if (sevenzip_multiblock(mt_decoder_test::text_data(2500000, 77), &peer))
        files.push_back({"7zz -mmt=4", peer, 0});

    const struct {
        size_t in_step;
        size_t out_step;
    } splits[] = {{SIZE_MAX, 8 << 20}, {4093, 65536}, {100, 777}};
    for (const file_case &f : files) {
        SCOPED_TRACE(f.name);
        bytes expected;
        ASSERT_EQ(mt_decoder_test::single_threaded_decode(f.xz, f.flags, &expected), VURO_OK);
        for (uint32_t threads : {1u, 2u, 3u, 16u}) {
            for (const auto &s : splits) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", steps " +
                             std::to_string(s.in_step) + "/" + std::to_string(s.out_step));
                mt_params p;
                p.threads = threads;
                p.flags = f.flags;
                p.in_step = s.in_step;
                p.out_step = s.out_step;
                const mt_result r = mt_decode(f.xz, p);
                EXPECT_EQ(r.ret, VURO_STREAM_END);
                EXPECT_TRUE(r.out == expected) << r.out.size() << " of " << expected.size();
                EXPECT_EQ(r.progress_in, f.xz.size());
                EXPECT_EQ(r.progress_out, expected.size());
            }
        }
    }
}

TEST(MtDecoder, DecoderFlags) {
    stream_map map;
    const auto blocks = text_blocks({30000, 30000, 30000});
    const bytes good = build_stream(blocks, VURO_CHECK_CRC32, &map);
    bytes bad_check = good;
    bad_check[map.block_end[1] - 1] ^= 1; // the CRC32 of the second Block
    const bytes nocheck = build_stream(blocks, VURO_CHECK_NONE);
    const bytes plain = plain_of(blocks);

    const struct {
        const char *name;
        const bytes &xz;
        uint32_t flags;
        vuro_ret ret;
        std::vector<vuro_ret> notices;
    } cases[] = {
        {"any check", good, VURO_TELL_ANY_CHECK, VURO_STREAM_END, {VURO_GET_CHECK}},
        {"no check told",
         nocheck,
         VURO_TELL_NO_CHECK | VURO_TELL_ANY_CHECK,
         VURO_STREAM_END,
         {VURO_NO_CHECK}},
        {"no check quiet", nocheck, 0, VURO_STREAM_END, {}},
        {"wrong check", bad_check, 0, VURO_DATA_ERROR, {}},
        {"wrong check ignored", bad_check, VURO_IGNORE_CHECK, VURO_STREAM_END, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mt_params p;
        p.flags = c.flags;
        p.in_step = 1000;
        const mt_result r = mt_decode(c.xz, p);
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.notices, c.notices);
        if (c.ret == VURO_STREAM_END) {
            EXPECT_TRUE(r.out == plain);
        }
    }

    // The check reported is the current Stream's.
    vuro_stream strm = VURO_STREAM_INIT;
    mt_params p;
    p.flags = VURO_TELL_ANY_CHECK;
    const mt_result r = mt_decode(good, p, &strm);
    EXPECT_EQ(r.ret, VURO_STREAM_END);
    EXPECT_EQ(vuro_get_check(&strm), VURO_CHECK_CRC32);
    vuro_end(&strm);
}

// Damage in the third of five Blocks: without VURO_FAIL_FAST the caller first receives every
// byte of Blocks one and two; with it the same error comes, possibly earlier.
TEST(MtDecoder, DamagedThirdBlock) {
    stream_map map;
    const auto blocks = text_blocks({60000, 60000, 60000, 60000, 60000});
    const bytes good = build_stream(blocks, VURO_CHECK_CRC64, &map);
    const bytes plain = plain_of(blocks);
    const size_t first_two = blocks[0].data.size() + blocks[1].data.size();

    const struct {
        const char *name;
        size_t offset;
    } damages[] = {
        {"Block Header CRC32", map.block_start[2] + map.header_size[2] - 1},
        {"Compressed Data", map.block_start[2] + map.header_size[2] + 2000},
        {"Check", map.block_end[2] - 1},
    };
    for (const auto &d : damages) {
        for (uint32_t flags : {0u, uint32_t(VURO_FAIL_FAST)}) {
            for (uint32_t threads : {1u, 2u, 8u}) {
                SCOPED_TRACE(std::string(d.name) + (flags ? ", fail fast" : "") + ", threads " +
                             std::to_string(threads));
                bytes xz = good;
                xz[d.offset] ^= 0x40;
                mt_params p;
                p.threads = threads;
                p.flags = flags;
                p.out_step = 4096;
                const mt_result r = mt_decode(xz, p);
                EXPECT_EQ(r.ret, VURO_DATA_ERROR);
                if (flags == 0) {
                    ASSERT_GE(r.out.size(), first_two);
                    EXPECT_TRUE(
                        std::equal(plain.begin(), plain.begin() + first_two, r.out.begin()));
                }
                // Nothing of Blocks four and five comes before the error.
                EXPECT_LE(r.out.size(), first_two + blocks[2].data.size());
            }
        }
    }
}

// Input that ends early: with VURO_FINISH and VURO_FAIL_FAST it is VURO_DATA_ERROR; without,
// the caller gets everything decodable and then no progress (VURO_BUF_ERROR).
TEST(MtDecoder, TruncatedInput) {
    stream_map map;
    const auto blocks = text_blocks({50000, 50000, 50000, 50000});
    const bytes full = build_stream(blocks, VURO_CHECK_CRC32, &map);
    const bytes plain = plain_of(blocks);
    const size_t first_two = blocks[0].data.size() + blocks[1].data.size();

    const struct {
        const char *name;
        size_t cut;
        size_t decodable_at_least;
    } cuts[] = {
        {"inside the third Block", map.block_start[2] + map.header_size[2] + 9000, first_two + 1},
        {"inside the third Block Header", map.block_start[2] + 3, first_two},
        {"before the Index", map.index_start, plain.size()},
        {"inside the Stream Footer", full.size() - 5, plain.size()},
    };
    for (const auto &c : cuts) {
        for (uint32_t flags : {0u, uint32_t(VURO_FAIL_FAST)}) {
            for (size_t in_step : {SIZE_MAX, size_t(7001), size_t(0)}) {
                // Step 0: all input at once, every Block decoded on the caller's thread.
                const bool direct = in_step == 0;
                SCOPED_TRACE(std::string(c.name) + (flags ? ", fail fast" : "") + ", step " +
                             std::to_string(in_step));
                const bytes xz(full.begin(), full.begin() + c.cut);
                mt_params p;
                p.threads = 3;
                p.flags = flags;
                p.in_step = direct ? SIZE_MAX : in_step;
                if (direct) p.memlimit_threading = 1;
                const mt_result r = mt_decode(xz, p);
                EXPECT_TRUE(is_prefix(r.out, plain));
                if (flags != 0 && c.cut <= map.index_start) {
                    EXPECT_EQ(r.ret, VURO_DATA_ERROR);
                } else {
                    // Inside the Stream Footer the decoder waits for more input as the
                    // single-threaded one does.
                    EXPECT_EQ(r.ret, VURO_BUF_ERROR);
                    EXPECT_GE(r.out.size(), c.decodable_at_least);
                }
            }
        }
    }
}

// A Block whose filters need more than memlimit_stop: VURO_MEMLIMIT_ERROR comes after the
// Blocks before it are out; the reported need is enough to go on with. A Block needs a window
// only as large as itself, so its dictionary size alone does not count.
TEST(MtDecoder, MemlimitStopPausesAndResumes) {
    auto blocks = text_blocks({40000, 40000, 600000, 40000});
    blocks[1].dict_size = 8 << 20;
    blocks[2].dict_size = 8 << 20;
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    const size_t first_two = blocks[0].data.size() + blocks[1].data.size();

    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "direct");
        mt_params p;
        p.memlimit_stop = 512 << 10;
        p.memlimit_threading = threaded ? p.memlimit_stop : 1;
        p.raise_memlimit = true;
        p.out_step = 3000;
        vuro_stream strm = VURO_STREAM_INIT;
        const mt_result r = mt_decode(xz, p, &strm);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_TRUE(r.out == plain);
        ASSERT_EQ(r.out_at_memlimit.size(), 1u);
        EXPECT_EQ(r.out_at_memlimit[0], first_two);
        EXPECT_GT(r.need_at_memlimit[0], uint64_t(600000));
        EXPECT_LT(r.need_at_memlimit[0], uint64_t(1 << 20));
        EXPECT_EQ(vuro_memlimit_get(&strm), r.need_at_memlimit[0]);
        EXPECT_GE(vuro_memusage(&strm), uint64_t(32768));
        vuro_end(&strm);
    }

    // Without raising the limit the error stays, and a limit below the usage is refused.
    mt_params p;
    p.memlimit_stop = 512 << 10;
    vuro_stream strm = VURO_STREAM_INIT;
    const mt_result r = mt_decode(xz, p, &strm);
    EXPECT_EQ(r.ret, VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(r.out.size(), first_two);
    EXPECT_EQ(vuro_memlimit_set(&strm, 64 << 10), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(vuro_memlimit_get(&strm), uint64_t(512 << 10));
    vuro_end(&strm);
}

// With memlimit_threading too low for any Block, every Block is decoded on the caller's
// thread: the allocator is never called from another thread, and the output is the same.
TEST(MtDecoder, LowThreadingLimitDecodesDirectly) {
    const auto blocks = text_blocks({30000, 30000, 30000, 30000});
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    for (uint64_t limit : {uint64_t(1), uint64_t(60000)}) {
        for (bool expect_threads : {false, true}) {
            SCOPED_TRACE(limit);
            locked_allocator alloc;
            mt_params p;
            p.threads = 4;
            p.memlimit_threading = expect_threads ? UINT64_MAX : limit;
            p.allocator = alloc.handle();
            const mt_result r = mt_decode(xz, p);
            EXPECT_EQ(r.ret, VURO_STREAM_END);
            EXPECT_TRUE(r.out == plain);
            EXPECT_EQ(alloc.foreign_thread(), expect_threads);
            EXPECT_EQ(alloc.live_bytes(), 0u);
        }
    }
}

// The bytes really allocated never exceed memlimit_stop, while the limit leaves room for a few
// Blocks in flight.
TEST(MtDecoder, NeverExceedsMemlimitStop) {
    auto blocks = text_blocks({200000, 200000, 200000, 200000, 200000, 200000, 200000, 200000});
    for (block_plan &b : blocks)
        b.dict_size = 1 << 20;
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    for (uint64_t limit : {uint64_t(2 << 20), uint64_t(4 << 20), uint64_t(7 << 20)}) {
        SCOPED_TRACE(limit);
        locked_allocator alloc;
        mt_params p;
        p.threads = 8;
        p.memlimit_threading = limit;
        p.memlimit_stop = limit;
        p.out_step = 10000;
        p.allocator = alloc.handle();
        const mt_result r = mt_decode(xz, p);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_TRUE(r.out == plain);
        EXPECT_TRUE(alloc.foreign_thread()) << "workers ran";
        EXPECT_LE(alloc.peak_bytes(), limit);
        EXPECT_EQ(alloc.live_bytes(), 0u);
    }
}

// Failing the Nth allocation, for every N of a threaded decoding run: a Block whose buffers or
// thread cannot be had is decoded on the caller's thread instead, any other failure gives
// VURO_MEM_ERROR after a prefix of the output; nothing is left allocated and no run hangs.
TEST(MtDecoder, EveryAllocationFailureIsSurvivedOrReported) {
    auto blocks = text_blocks({20000, 20000, 1, 20000, 20000});
    blocks[3].sized = false; // a direct Block between threaded ones
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);

    size_t total = 0;
    {
        locked_allocator alloc;
        mt_params p;
        p.threads = 2;
        p.allocator = alloc.handle();
        const mt_result r = mt_decode(xz, p);
        ASSERT_EQ(r.ret, VURO_STREAM_END);
        ASSERT_TRUE(r.out == plain);
        total = alloc.calls();
    }
    ASSERT_GT(total, 10u);
    size_t survived = 0;
    size_t reported = 0;
    for (size_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        locked_allocator alloc;
        alloc.fail_at(n);
        mt_params p;
        p.threads = 2;
        p.in_step = 5000;
        p.allocator = alloc.handle();
        const mt_result r = mt_decode(xz, p);
        if (r.ret == VURO_STREAM_END) {
            EXPECT_TRUE(r.out == plain);
            ++survived;
        } else {
            EXPECT_EQ(r.ret, VURO_MEM_ERROR);
            EXPECT_TRUE(is_prefix(r.out, plain));
            ++reported;
        }
        EXPECT_EQ(alloc.live_bytes(), 0u);
    }
    EXPECT_GT(survived, 0u);
    EXPECT_GT(reported, 0u);
}

// Allocations above 1 GiB fail, whatever the machine would grant.
void *modest_alloc(void *, size_t n, size_t size) {
    return size > (size_t(1) << 30) / n ? nullptr : std::calloc(n, size);
}
void modest_free(void *, void *p) {
    std::free(p);
}

// A Block that claims more output than can be allocated goes to the caller's thread like one
// over the limit, so a truncated file gives the answer of direct decoding rather than
// VURO_MEM_ERROR.
TEST(MtDecoder, BlockWhoseBuffersCannotBeHadIsDecodedDirectly) {
    auto blocks = text_blocks({30000});
    const bytes real = build_stream(blocks);
    vuro_options_lzma opt{};
    ASSERT_FALSE(vuro_lzma_preset(&opt, 1));
    opt.dict_size = 1 << 16;
    vuro_filter filters[2] = {{VURO_FILTER_LZMA2, &opt}, {VURO_VLI_UNKNOWN, nullptr}};
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.check = VURO_CHECK_CRC64;
    block.filters = filters;
    block.compressed_size = 1 << 20;
    block.uncompressed_size = uint64_t(1) << 34;
    ASSERT_EQ(vuro_block_header_size(&block), VURO_OK);
    bytes xz(real.begin(), real.begin() + VURO_STREAM_HEADER_SIZE);
    xz.resize(xz.size() + block.header_size);
    ASSERT_EQ(vuro_block_header_encode(&block, xz.data() + VURO_STREAM_HEADER_SIZE), VURO_OK);
    // The start of a real Block's data: valid LZMA2 that stops short.
    const size_t data_start = VURO_STREAM_HEADER_SIZE + real[VURO_STREAM_HEADER_SIZE] * 4 + 4;
    xz.insert(xz.end(), real.begin() + data_start, real.begin() + data_start + 53 - xz.size());
    ASSERT_EQ(xz.size(), 53u);

    const vuro_allocator modest = {modest_alloc, modest_free, nullptr};
    for (uint32_t threads : {1u, 4u}) {
        for (uint32_t flags : {0u, uint32_t(VURO_FAIL_FAST)}) {
            SCOPED_TRACE(std::to_string(threads) + (flags ? " threads, fail fast" : " threads"));
            mt_params p;
            p.threads = threads;
            p.flags = flags;
            p.allocator = &modest;
            const mt_result r = mt_decode(xz, p);
            // As the single-threaded decoder: no progress, or with fail-fast a data error.
            EXPECT_EQ(r.ret, flags != 0 ? VURO_DATA_ERROR : VURO_BUF_ERROR);
            EXPECT_TRUE(is_prefix(r.out, plain_of(blocks)));
        }
    }
}

// Starting over on the same handle with the same thread count keeps the workers with their
// decoders and buffers, as a caller who initialises again for every Stream needs: decoding the
// same file again allocates little beyond the options of each Block Header.
TEST(MtDecoder, ReinitialisationKeepsTheWorkers) {
    const auto blocks = text_blocks({60000, 60000, 60000, 60000, 60000, 60000});
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    locked_allocator alloc;
    mt_params p;
    p.threads = 3;
    p.allocator = alloc.handle();
    vuro_stream strm = VURO_STREAM_INIT;
    std::vector<size_t> calls;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const size_t before = alloc.calls();
        const mt_result r = mt_decode(xz, p, &strm);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_TRUE(r.out == plain);
        calls.push_back(alloc.calls() - before);
    }
    // Ending the workers would repeat the first run's threads, decoders and buffers.
    EXPECT_LE(calls[1], calls[0] / 2);
    EXPECT_LE(calls[2], calls[0] / 2);
    vuro_end(&strm);
    EXPECT_EQ(alloc.live_bytes(), 0u);
}

// Chains with a converter before LZMA2 (Delta, x86) on workers: the same output as the
// single-threaded decoder under any split of input and output, damage included.
TEST(MtDecoder, ConverterChainsOnWorkers) {
    const bytes plain = mt_decoder_test::concat(
        {mt_decoder_test::text_data(150000, 7), mt_decoder_test::text_data(90000, 8)});
    vuro_options_lzma lzma = mt_test::small_lzma2_options();
    vuro_options_delta delta{};
    delta.dist = 3;
    const vuro_filter delta_chain[] = {
        {VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter x86_chain[] = {
        {VURO_FILTER_X86, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    for (const vuro_filter *chain : {delta_chain, x86_chain}) {
        vuro_mt enc{};
        enc.threads = 2;
        enc.block_size = 70000;
        enc.filters = chain;
        enc.check = VURO_CHECK_CRC32;
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_stream_encoder_mt(&strm, &enc), VURO_OK);
        bytes xz(plain.size() + 4096);
        strm.next_in = plain.data();
        strm.avail_in = plain.size();
        strm.next_out = xz.data();
        strm.avail_out = xz.size();
        ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
        xz.resize(strm.total_out);
        vuro_end(&strm);

        for (bool damaged : {false, true}) {
            bytes in = xz;
            if (damaged) in[in.size() / 2] ^= 0x04;
            // What the single-threaded decoder hands out before it stops.
            bytes expected(plain.size() + 1);
            vuro_stream single_strm = VURO_STREAM_INIT;
            ASSERT_EQ(vuro_stream_decoder(&single_strm, UINT64_MAX, 0), VURO_OK);
            single_strm.next_in = in.data();
            single_strm.avail_in = in.size();
            single_strm.next_out = expected.data();
            single_strm.avail_out = expected.size();
            vuro_ret single = vuro_code(&single_strm, VURO_FINISH);
            expected.resize(single_strm.total_out);
            vuro_end(&single_strm);
            if (single == VURO_STREAM_END) single = VURO_OK;
            for (size_t step : {size_t(997), size_t(1) << 20}) {
                SCOPED_TRACE(std::to_string(chain[0].id) + (damaged ? " damaged" : "") + ", step " +
                             std::to_string(step));
                mt_params p;
                p.threads = 3;
                p.in_step = step;
                p.out_step = step;
                const mt_result r = mt_decode(in, p);
                if (single == VURO_OK) {
                    EXPECT_EQ(r.ret, VURO_STREAM_END);
                    EXPECT_TRUE(r.out == plain);
                } else {
                    EXPECT_EQ(r.ret, single);
                    EXPECT_TRUE(is_prefix(r.out, expected) || is_prefix(expected, r.out));
                }
            }
        }
    }
}

// A call that brings no new input after a call that did not fill the output waits for the
// workers instead of returning nothing.
TEST(MtDecoder, WaitsForWorkersWithoutNewInput) {
    const auto blocks = text_blocks({300000, 300000});
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_mt mt{};
    mt.threads = 2;
    mt.memlimit_threading = UINT64_MAX;
    mt.memlimit_stop = UINT64_MAX;
    ASSERT_EQ(vuro_stream_decoder_mt(&strm, &mt), VURO_OK);
    bytes out(plain.size());
    strm.next_in = xz.data();
    strm.avail_in = xz.size() - 100; // the end of the second Block comes later
    strm.next_out = out.data();
    strm.avail_out = out.size();
    ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    EXPECT_EQ(strm.avail_in, 0u) << "both Blocks went to workers";
    while (strm.total_out < blocks[0].data.size()) {
        const uint64_t before = strm.total_out;
        ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
        ASSERT_GT(strm.total_out, before) << "the call waited for output";
    }
    strm.avail_in = 100;
    vuro_ret ret = VURO_OK;
    while (ret == VURO_OK)
        ret = vuro_code(&strm, VURO_FINISH);
    EXPECT_EQ(ret, VURO_STREAM_END);
    EXPECT_TRUE(out == plain);
    vuro_end(&strm);
}

// With a timeout, a call that can only wait for a worker returns VURO_OK instead of blocking,
// and repeatedly so without turning into VURO_BUF_ERROR; the decoding then completes.
TEST(MtDecoder, TimeoutWhileAWorkerIsHeldBack) {
    const auto blocks = text_blocks({100000});
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    locked_allocator alloc;
    mt_params p;
    p.threads = 2;
    p.timeout = 20;
    p.allocator = alloc.handle();
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = alloc.handle();
    const vuro_mt mt = mt_decoder_test::mt_options(p);
    ASSERT_EQ(vuro_stream_decoder_mt(&strm, &mt), VURO_OK);
    bytes out(plain.size() + 1);
    strm.next_in = xz.data();
    strm.avail_in = xz.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    alloc.hold(); // the worker cannot set up its Block decoder
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vuro_code(&strm, VURO_FINISH), VURO_OK) << "call " << i;
    EXPECT_EQ(strm.total_out, 0u);
    alloc.release();
    vuro_ret ret = VURO_OK;
    while (ret == VURO_OK)
        ret = vuro_code(&strm, VURO_FINISH);
    EXPECT_EQ(ret, VURO_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_TRUE(out == plain);
    vuro_end(&strm);
    EXPECT_EQ(alloc.live_bytes(), 0u);
}

// With VURO_RUN and more input than the workers can take, a call waits for a free worker
// rather than returning without progress (which the caller would see as VURO_BUF_ERROR).
TEST(MtDecoder, RunWithInputTheWorkersCannotTakeYet) {
    const auto blocks = text_blocks({100000, 100000, 100000, 100000, 100000, 100000});
    const bytes xz = build_stream(blocks);
    const bytes plain = plain_of(blocks);
    for (uint32_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        mt_params p;
        p.threads = threads;
        p.in_step = xz.size() - 1; // all but the last byte with VURO_RUN
        const mt_result r = mt_decode(xz, p);
        EXPECT_EQ(r.ret, VURO_STREAM_END);
        EXPECT_TRUE(r.out == plain);
    }
}

// Random thread counts, flags, timeouts and pieces of input and output on one handle that is
// initialised again for every file, including right after an error and in the middle of a file.
TEST(MtDecoder, StressReusedHandle) {
    std::mt19937 rng(12345);
    std::vector<bytes> files;
    std::vector<bytes> plains;
    for (int i = 0; i < 6; ++i) {
        std::vector<size_t> sizes;
        const int count = 1 + static_cast<int>(rng() % 7);
        for (int b = 0; b < count; ++b)
            sizes.push_back(rng() % 3 == 0 ? rng() % 100 : rng() % 50000);
        auto blocks = text_blocks(sizes);
        for (block_plan &b : blocks)
            b.sized = rng() % 5 != 0;
        files.push_back(build_stream(blocks, VURO_CHECK_CRC32));
        plains.push_back(plain_of(blocks));
    }

    vuro_stream strm = VURO_STREAM_INIT;
    for (int round = 0; round < 60; ++round) {
        const size_t f = rng() % files.size();
        SCOPED_TRACE("round " + std::to_string(round));
        mt_params p;
        p.threads = 1 + rng() % 6;
        p.flags = rng() % 2 ? VURO_FAIL_FAST : 0;
        p.timeout = rng() % 3 == 0 ? 1 + rng() % 5 : 0;
        p.in_step = 1 + rng() % 20000;
        p.out_step = 1 + rng() % 30000;
        p.memlimit_threading = rng() % 4 == 0 ? 200000 : UINT64_MAX;
        bytes xz = files[f];
        const bool damaged = rng() % 6 == 0;
        if (damaged) xz[12 + rng() % (xz.size() - 12)] ^= 0x10;
        if (rng() % 8 == 0) {
            // Abandon a decoding run half-way: the next initialisation must clean up.
            const vuro_mt mt = mt_decoder_test::mt_options(p);
            ASSERT_EQ(vuro_stream_decoder_mt(&strm, &mt), VURO_OK);
            bytes out(1000);
            strm.next_in = xz.data();
            strm.avail_in = xz.size() / 2;
            strm.next_out = out.data();
            strm.avail_out = out.size();
            EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
            continue;
        }
        const mt_result r = mt_decode(xz, p, &strm);
        if (!damaged) {
            EXPECT_EQ(r.ret, VURO_STREAM_END);
            EXPECT_TRUE(r.out == plains[f]);
        } else {
            bytes expected;
            const vuro_ret single = mt_decoder_test::single_threaded_decode(xz, 0, &expected);
            if (single == VURO_OK) {
                EXPECT_EQ(r.ret, VURO_STREAM_END);
                EXPECT_TRUE(r.out == expected);
            } else {
                EXPECT_NE(r.ret, VURO_STREAM_END);
            }
        }
    }
    vuro_end(&strm);
}

} // namespace
