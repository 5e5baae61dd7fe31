// Threaded .xz encoder: option checks and the memory estimate, round trips whose output must
// not depend on the thread count or on how input and output are split, the four actions,
// time-outs, filter updates, progress, allocation failures, and a randomised stress run.
#include "lz/lz_encoder_helper.h"
#include "mt_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using mt_test::block_headers;
using mt_test::locked_allocator;
using vuro_test::bytes;
using vuro_test::lzma_chain;

vuro_mt mt_options(uint32_t threads, uint64_t block_size, const vuro_filter *filters,
                   vuro_check check = VURO_CHECK_CRC64) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof(mt));
    mt.threads = threads;
    mt.block_size = block_size;
    mt.filters = filters;
    mt.check = check;
    return mt;
}

// Compressible text with some noise, so that Blocks are neither trivial nor stored.
bytes text(size_t size) {
    bytes base = vuro_test::read_fixture("text1m");
    bytes out;
    while (out.size() < size)
        out.insert(out.end(), base.begin(), base.end());
    out.resize(size);
    return out;
}

// One step of a streaming encode: this many input bytes, given with this action.
struct step {
    size_t size;
    vuro_action action;
};

// Runs the steps on an initialised handle, giving at most in_piece input bytes and out_piece
// bytes of output room per call (a step's input beyond in_piece goes in with VURO_RUN first,
// since a flush may not change its input). Returns everything written; every step must end
// normally.
bytes run_steps(vuro_stream *strm, const bytes &input, const std::vector<step> &steps,
                size_t in_piece = SIZE_MAX, size_t out_piece = 1 << 20) {
    bytes out;
    bytes buf(out_piece);
    size_t pos = 0;
    for (const step &s : steps) {
        // A second call in a row that can do nothing would be a VURO_BUF_ERROR.
        if (s.size == 0 && s.action == VURO_RUN) continue;
        size_t left = s.size;
        while (true) {
            const bool last_piece = left <= in_piece;
            const size_t piece = last_piece ? left : in_piece;
            const vuro_action action = last_piece ? s.action : VURO_RUN;
            strm->next_in = input.data() + pos;
            strm->avail_in = piece;
            while (true) {
                strm->next_out = buf.data();
                strm->avail_out = buf.size();
                const vuro_ret ret = vuro_code(strm, action);
                out.insert(out.end(), buf.data(), strm->next_out);
                if (ret == VURO_STREAM_END) break;
                EXPECT_EQ(ret, VURO_OK);
                if (ret != VURO_OK) return out;
                if (action == VURO_RUN && strm->avail_in == 0) break;
            }
            pos += piece;
            left -= piece;
            if (last_piece) break;
        }
    }
    return out;
}

bytes encode(const vuro_mt &mt, const bytes &input, size_t in_piece = SIZE_MAX,
             size_t out_piece = 1 << 20) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    bytes out = run_steps(&strm, input, {{input.size(), VURO_FINISH}}, in_piece, out_piece);
    vuro_end(&strm);
    return out;
}

bytes decode(const bytes &xz, size_t expected_size) {
    vuro_ret ret;
    bytes out = vuro_test::xz_buffer_decode(xz, &ret, expected_size + 1);
    EXPECT_EQ(ret, VURO_OK);
    return out;
}

// Every Block Header carries both sizes, every Block but the last holds block_size bytes.
void expect_blocks(const bytes &xz, size_t input_size, uint64_t block_size) {
    const std::vector<vuro_block> blocks = block_headers(xz);
    const uint64_t expected = input_size == 0 ? 0 : (input_size + block_size - 1) / block_size;
    ASSERT_EQ(blocks.size(), expected);
    uint64_t total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i].compressed_size, VURO_VLI_UNKNOWN);
        ASSERT_NE(blocks[i].uncompressed_size, VURO_VLI_UNKNOWN);
        if (i + 1 < blocks.size()) {
            EXPECT_EQ(blocks[i].uncompressed_size, block_size) << i;
        }
        total += blocks[i].uncompressed_size;
    }
    EXPECT_EQ(total, input_size);
}

// ---- Options and the memory estimate ----------------------------------------------------------

TEST(mt_encoder, options_are_checked) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    vuro_options_lzma bad_options = mt_test::small_lzma2_options();
    bad_options.lc = 5;
    lzma_chain bad_chain(bad_options, VURO_FILTER_LZMA2);

    struct row {
        const char *name;
        void (*change)(vuro_mt *);
        vuro_ret expected;
    };
    const row rows[] = {
        {"valid", [](vuro_mt *) {}, VURO_OK},
        {"flags", [](vuro_mt *m) { m->flags = VURO_CONCATENATED; }, VURO_OPTIONS_ERROR},
        {"no threads", [](vuro_mt *m) { m->threads = 0; }, VURO_OPTIONS_ERROR},
        {"too many threads", [](vuro_mt *m) { m->threads = VURO_THREADS_MAX + 1; },
         VURO_OPTIONS_ERROR},
        {"most threads", [](vuro_mt *m) { m->threads = VURO_THREADS_MAX; }, VURO_OK},
        {"block 2^50", [](vuro_mt *m) { m->block_size = uint64_t(1) << 50; }, VURO_OPTIONS_ERROR},
        {"block 2^50-1", [](vuro_mt *m) { m->block_size = (uint64_t(1) << 50) - 1; }, VURO_OK},
        {"check 16", [](vuro_mt *m) { m->check = static_cast<vuro_check>(16); }, VURO_PROG_ERROR},
        {"reserved check", [](vuro_mt *m) { m->check = static_cast<vuro_check>(3); },
         VURO_UNSUPPORTED_CHECK},
        {"preset", [](vuro_mt *m) { m->filters = nullptr; }, VURO_OK},
        {"bad preset",
         [](vuro_mt *m) {
             m->filters = nullptr;
             m->preset = 10;
         },
         VURO_OPTIONS_ERROR},
    };
    for (const row &r : rows) {
        vuro_mt mt = mt_options(2, 1 << 16, chain.filters);
        r.change(&mt);
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_stream_encoder_mt(&strm, &mt), r.expected) << r.name;
        EXPECT_EQ(strm.internal == nullptr, r.expected != VURO_OK) << r.name;
        vuro_end(&strm);
        // The estimate refuses what option checking refuses, and output buffers of 2^48
        // bytes or more.
        const bool estimable = (r.expected == VURO_OK || r.expected == VURO_PROG_ERROR ||
                                r.expected == VURO_UNSUPPORTED_CHECK) &&
                               mt.block_size < (uint64_t(1) << 48);
        EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt) != UINT64_MAX, estimable) << r.name;
    }

    vuro_mt mt = mt_options(2, 1 << 16, bad_chain.filters);
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OPTIONS_ERROR);
    EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt), UINT64_MAX);

    // A chain no Block Header can name is refused at once, not by the first worker.
    lzma_chain lzma1_chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA1);
    mt = mt_options(2, 1 << 16, lzma1_chain.filters);
    EXPECT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OPTIONS_ERROR);
    EXPECT_EQ(strm.internal, nullptr);
    EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt), UINT64_MAX);
    EXPECT_EQ(vuro_stream_encoder_mt(&strm, nullptr), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_stream_encoder_mt_memusage(nullptr), UINT64_MAX);
}

TEST(mt_encoder, memory_estimate_adds_threads_blocks_filters_and_queue) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const uint64_t filter_mem = vuro_raw_encoder_memusage(chain.filters);
    for (uint32_t threads : {1u, 3u, 64u}) {
        for (uint64_t block : {uint64_t(1), uint64_t(1) << 16, uint64_t(5) << 20}) {
            const vuro_mt mt = mt_options(threads, block, chain.filters);
            const uint64_t bound = vuro_block_buffer_bound(block);
            const uint64_t expected = 33336 + 544 * uint64_t(threads) + threads * block +
                                      threads * filter_mem + 2 * uint64_t(threads) * (bound + 64);
            EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt), expected) << threads << " " << block;
        }
    }
    // A default block size comes from the filters: three dictionaries, at least 1 MiB.
    vuro_mt mt = mt_options(1, 0, chain.filters);
    const vuro_mt explicit_mt = mt_options(1, 1 << 20, chain.filters);
    EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt), vuro_stream_encoder_mt_memusage(&explicit_mt));
    // Sums that do not fit are refused.
    mt = mt_options(VURO_THREADS_MAX, (uint64_t(1) << 50) - 1, chain.filters);
    EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt), UINT64_MAX);
}

// Where a Block's match finder may get a thread of its own, every worker adds the finder's ring
// of matches: with a tree finder, at two threads or more, unless the flag turns it off.
TEST(mt_encoder, memory_estimate_adds_a_finder_ring_per_worker_where_one_can_run) {
    struct row {
        vuro_match_finder mf;
        uint32_t threads;
        uint32_t flags;
        bool ring;
    };
    const row rows[] = {
        {VURO_MF_BT4, 4, 0, true},  {VURO_MF_BT2, 2, 0, true},
        {VURO_MF_BT4, 1, 0, false}, {VURO_MF_BT4, 4, VURO_MT_NO_FINDER_THREAD, false},
        {VURO_MF_HC4, 4, 0, false},
    };
    // A machine of one processor has none to spare.
    const bool spare = vuro_cputhreads() >= 2;
    for (const row &r : rows) {
        lzma_chain chain(vuro_test::lzma_options(1 << 16, VURO_MODE_NORMAL, r.mf, 32, 0),
                         VURO_FILTER_LZMA2);
        const uint64_t block = 1 << 20;
        vuro_mt mt = mt_options(r.threads, block, chain.filters);
        mt.flags = r.flags;
        const uint64_t bound = vuro_block_buffer_bound(block);
        const uint64_t expected = 33336 + 544 * uint64_t(r.threads) + r.threads * block +
                                  r.threads * vuro_raw_encoder_memusage(chain.filters) +
                                  2 * uint64_t(r.threads) * (bound + 64) +
                                  (r.ring && spare ? r.threads * helper_memusage() : 0);
        EXPECT_EQ(vuro_stream_encoder_mt_memusage(&mt), expected)
            << r.mf << " on " << r.threads << " threads, flags " << r.flags;
    }
}

// ---- Round trips and identical output ---------------------------------------------------------

TEST(mt_encoder, output_depends_only_on_the_options) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    struct row {
        size_t input_size;
        uint64_t block_size;
    };
    const row rows[] = {
        {0, 1 << 16},       // empty: no Block at all
        {300, 1},           // Blocks of one byte
        {5000, 777},        // many small Blocks, the last one short
        {200000, 65536},    // a few Blocks
        {100000, 1 << 20},  // one Block, larger than the input
        {3 * 65536, 65536}, // exact multiple: no empty Block at the end
    };
    for (const row &r : rows) {
        const bytes input = text(r.input_size);
        const bytes reference = encode(mt_options(1, r.block_size, chain.filters), input);
        expect_blocks(reference, input.size(), r.block_size);
        EXPECT_EQ(decode(reference, input.size()), input) << r.input_size << "/" << r.block_size;
        for (uint32_t threads : {2u, 8u, 64u})
            EXPECT_EQ(encode(mt_options(threads, r.block_size, chain.filters), input), reference)
                << r.input_size << "/" << r.block_size << " with " << threads << " threads";
    }
}

TEST(mt_encoder, any_split_of_input_and_output_gives_the_same_file) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const bytes input = text(150000);
    const vuro_mt mt = mt_options(4, 20000, chain.filters);
    const bytes reference = encode(mt, input);
    EXPECT_EQ(decode(reference, input.size()), input);
    struct split {
        size_t in_piece;
        size_t out_piece;
    };
    for (const split &s : {split{1, 1 << 20}, split{7, 13}, split{19999, 1}, split{65536, 4096}})
        EXPECT_EQ(encode(mt, input, s.in_piece, s.out_piece), reference)
            << s.in_piece << "/" << s.out_piece;
}

// A Block runs its match finder on a second thread whenever the pool has one to spare: from its
// start, or from when another Block ends, and it gives the thread back when a new Block needs
// it. The file is the same with and without it; with one thread, or with the flag, there is
// none (the second thread's ring of matches is the only memory it adds, in every worker).
TEST(mt_encoder, a_finder_thread_where_one_is_spare_changes_nothing) {
    vuro_options_lzma opt = vuro_test::preset_options(6);
    opt.dict_size = 1 << 20;
    lzma_chain chain(opt, VURO_FILTER_LZMA2);
    bytes input = text(400000);
    const bytes noise = vuro_test::random_bytes(150000, 9);
    input.insert(input.begin() + 100000, noise.begin(), noise.end());
    // Short Blocks on few threads: Blocks end while others run, so finder threads are taken up
    // in mid-Block and recalled for new Blocks.
    struct row {
        uint64_t block_size;
        uint32_t threads;
        bool finder_thread;
    };
    const row rows[] = {{1 << 20, 1, false}, {1 << 20, 2, true}, {300000, 2, true},
                        {300000, 4, true},   {100000, 3, true},  {70000, 5, true}};
    const bytes reference = encode(mt_options(1, 1 << 20, chain.filters), input);
    EXPECT_EQ(decode(reference, input.size()), input);
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads, Blocks of " +
                     std::to_string(r.block_size));
        uint64_t peak[2];
        bytes out[2];
        for (int flag = 0; flag < 2; ++flag) {
            mt_test::locked_allocator allocator;
            vuro_mt mt = mt_options(r.threads, r.block_size, chain.filters);
            mt.flags = flag != 0 ? VURO_MT_NO_FINDER_THREAD : 0;
            vuro_stream strm = VURO_STREAM_INIT;
            strm.allocator = allocator.handle();
            ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
            out[flag] = run_steps(&strm, input, {{input.size(), VURO_FINISH}}, 65536);
            vuro_end(&strm);
            peak[flag] = allocator.peak_bytes();
            EXPECT_LE(peak[flag], vuro_stream_encoder_mt_memusage(&mt));
            EXPECT_EQ(allocator.live_blocks(), 0u);
        }
        if (r.block_size == (1 << 20)) {
            EXPECT_EQ(out[0], reference);
        }
        EXPECT_EQ(out[0], out[1]);
        if (r.finder_thread) {
            EXPECT_GE(peak[0], peak[1] + (1 << 20));
        } else {
            EXPECT_EQ(peak[0], peak[1]);
        }
    }
}

// The initialiser compiles as C++ too (the C test checks it from C).
TEST(mt_encoder, initialiser_gives_preset_6_and_crc64_in_cpp) {
    const vuro_mt mt = VURO_MT_INIT;
    vuro_mt explicit_mt = mt_options(1, 0, nullptr, VURO_CHECK_CRC64);
    explicit_mt.preset = VURO_PRESET_DEFAULT;
    const bytes input = text(100000);
    EXPECT_EQ(encode(mt, input), encode(explicit_mt, input));
}

TEST(mt_encoder, empty_input_gives_the_same_stream_as_the_single_threaded_encoder) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    for (vuro_check check : {VURO_CHECK_NONE, VURO_CHECK_CRC32, VURO_CHECK_SHA256}) {
        const bytes mt_out = encode(mt_options(3, 1000, chain.filters, check), {});
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_stream_encoder(&strm, chain.filters, check), VURO_OK);
        const bytes st_out = run_steps(&strm, {}, {{0, VURO_FINISH}});
        vuro_end(&strm);
        EXPECT_EQ(mt_out.size(), 32u);
        EXPECT_EQ(mt_out, st_out) << check;
    }
}

TEST(mt_encoder, presets_and_checks_round_trip_and_7zz_agrees) {
    const bytes input = text(400000);
    for (vuro_check check : {VURO_CHECK_NONE, VURO_CHECK_CRC32, VURO_CHECK_SHA256}) {
        vuro_mt mt = mt_options(3, 100000, nullptr, check);
        mt.preset = 1;
        const bytes xz = encode(mt, input);
        EXPECT_EQ(decode(xz, input.size()), input);
        expect_blocks(xz, input.size(), 100000);
        if (vuro_test::have_7zz()) {
            EXPECT_TRUE(vuro_test::sevenzip_decodes(xz, "xz", input, "threaded output"));
        }
    }
}

TEST(mt_encoder, incompressible_blocks_are_stored_within_the_bound) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const uint64_t block_size = 70000;
    const bytes input = vuro_test::random_bytes(3 * block_size + 1234, 17);
    const bytes xz = encode(mt_options(4, block_size, chain.filters), input);
    EXPECT_EQ(decode(xz, input.size()), input);
    expect_blocks(xz, input.size(), block_size);
    size_t pos = VURO_STREAM_HEADER_SIZE;
    for (const vuro_block &b : block_headers(xz)) {
        EXPECT_LE(vuro_block_total_size(&b), vuro_block_buffer_bound(block_size));
        // Stored chunks: the first resets the dictionary, each holds at most 64 KiB.
        EXPECT_EQ(xz[pos + b.header_size], 0x01);
        EXPECT_EQ(b.compressed_size,
                  b.uncompressed_size + 3 * ((b.uncompressed_size + 65535) / 65536) + 1);
        pos += vuro_block_total_size(&b);
    }
    EXPECT_EQ(encode(mt_options(1, block_size, chain.filters), input), xz);
}

// ---- Actions ----------------------------------------------------------------------------------

TEST(mt_encoder, sync_flush_is_refused) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const vuro_mt mt = mt_options(2, 1000, chain.filters);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_PROG_ERROR);
    vuro_end(&strm);
}

// Full flushes and full barriers at the same places cut the same Blocks, so they give the same
// file; a flush with no input since the last one adds no empty Block.
TEST(mt_encoder, flushes_and_barriers_end_blocks_where_asked) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const bytes input = text(120000);
    const vuro_mt mt = mt_options(3, 50000, chain.filters);
    bytes files[2];
    const vuro_action actions[2] = {VURO_FULL_FLUSH, VURO_FULL_BARRIER};
    for (int i = 0; i < 2; ++i) {
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
        files[i] = run_steps(&strm, input,
                             {{10000, actions[i]},
                              {0, actions[i]},
                              {70000, VURO_RUN},
                              {5, actions[i]},
                              {39995, VURO_FINISH}});
        vuro_end(&strm);
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_EQ(decode(files[0], input.size()), input);
    std::vector<vuro_vli> sizes;
    for (const vuro_block &b : block_headers(files[0]))
        sizes.push_back(b.uncompressed_size);
    const std::vector<vuro_vli> expected = {10000, 50000, 20005, 39995};
    EXPECT_EQ(sizes, expected);
}

// Workers are held in their first allocation, so no Block can complete: a full barrier still
// completes (its Block is handed over), a full flush does not until the workers go on.
TEST(mt_encoder, a_barrier_does_not_wait_for_output_and_a_flush_does) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const bytes input = text(30000);
    locked_allocator memory;
    const vuro_allocator allocator = memory.table();
    vuro_mt mt = mt_options(2, 1 << 20, chain.filters);
    mt.timeout = 20;

    memory.hold();
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = &allocator;
    ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    bytes out(1 << 16);
    strm.next_in = input.data();
    strm.avail_in = 10000;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FULL_BARRIER), VURO_STREAM_END);
    EXPECT_EQ(strm.avail_in, 0u);
    EXPECT_EQ(strm.total_out, 12u) << "only the Stream Header can be out";

    strm.avail_in = 10000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vuro_code(&strm, VURO_FULL_FLUSH), VURO_OK) << "a time-out, not the end";
        EXPECT_EQ(strm.total_out, 12u);
    }
    EXPECT_EQ(strm.avail_in, 0u) << "both Blocks are with workers";
    EXPECT_TRUE(memory.worker_waiting());

    memory.release();
    vuro_ret ret;
    do
        ret = vuro_code(&strm, VURO_FULL_FLUSH);
    while (ret == VURO_OK);
    EXPECT_EQ(ret, VURO_STREAM_END);
    uint64_t progress_in = 0;
    uint64_t progress_out = 0;
    vuro_get_progress(&strm, &progress_in, &progress_out);
    EXPECT_EQ(progress_in, 20000u);
    EXPECT_EQ(progress_out, strm.total_out) << "all output of both Blocks was copied out";

    strm.avail_in = 10000;
    do
        ret = vuro_code(&strm, VURO_FINISH);
    while (ret == VURO_OK);
    ASSERT_EQ(ret, VURO_STREAM_END);
    out.resize(strm.total_out);
    vuro_end(&strm);
    EXPECT_EQ(decode(out, input.size()), input);
    EXPECT_EQ(block_headers(out).size(), 3u);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(mt_encoder, a_timeout_returns_when_no_progress_is_possible) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const bytes input = text(5000);
    locked_allocator memory;
    const vuro_allocator allocator = memory.table();
    vuro_mt mt = mt_options(1, 1 << 20, chain.filters);
    mt.timeout = 200;

    memory.hold();
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = &allocator;
    ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    bytes out(1 << 16);
    strm.next_in = input.data();
    strm.avail_in = input.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_OK);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The wait is about the timeout; the upper bound only guards against waiting forever.
        EXPECT_GE(seconds, 0.19);
        EXPECT_LT(seconds, 60.0);
    }
    memory.release();
    vuro_ret ret;
    do
        ret = vuro_code(&strm, VURO_FINISH);
    while (ret == VURO_OK);
    EXPECT_EQ(ret, VURO_STREAM_END);
    out.resize(strm.total_out);
    vuro_end(&strm);
    EXPECT_EQ(decode(out, input.size()), input);
}

// ---- Filter updates and progress --------------------------------------------------------------

TEST(mt_encoder, filters_change_between_blocks_only) {
    lzma_chain first(mt_test::small_lzma2_options(1 << 16), VURO_FILTER_LZMA2);
    lzma_chain second(mt_test::small_lzma2_options(1 << 18), VURO_FILTER_LZMA2);
    vuro_options_lzma bad = mt_test::small_lzma2_options();
    bad.lc = 4;
    bad.lp = 1;
    lzma_chain invalid(bad, VURO_FILTER_LZMA2);
    const bytes input = text(50000);
    const vuro_mt mt = mt_options(2, 20000, first.filters);

    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    EXPECT_EQ(vuro_filters_update(&strm, invalid.filters), VURO_OPTIONS_ERROR);
    bytes out = run_steps(&strm, input, {{20000, VURO_RUN}});
    // The first Block was ended by its size: this is a boundary.
    EXPECT_EQ(vuro_filters_update(&strm, second.filters), VURO_OK);
    strm.next_in = input.data() + 20000;
    strm.avail_in = 100;
    bytes buf(1 << 16);
    strm.next_out = buf.data();
    strm.avail_out = buf.size();
    ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    out.insert(out.end(), buf.data(), strm.next_out);
    // In the middle of the second Block.
    EXPECT_EQ(vuro_filters_update(&strm, first.filters), VURO_PROG_ERROR);
    // A barrier ends it; the third Block goes back to the first chain.
    strm.next_out = buf.data();
    strm.avail_out = buf.size();
    ASSERT_EQ(vuro_code(&strm, VURO_FULL_BARRIER), VURO_STREAM_END);
    out.insert(out.end(), buf.data(), strm.next_out);
    EXPECT_EQ(vuro_filters_update(&strm, first.filters), VURO_OK);

    bytes tail(input.begin() + 20100, input.end());
    bytes rest = run_steps(&strm, tail, {{tail.size(), VURO_FINISH}});
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(vuro_filters_update(&strm, first.filters), VURO_PROG_ERROR) << "after the end";
    vuro_end(&strm);

    EXPECT_EQ(decode(out, input.size()), input);
    std::vector<uint32_t> dicts;
    size_t pos = VURO_STREAM_HEADER_SIZE;
    for (const vuro_block &b : block_headers(out)) {
        vuro_filter filters[VURO_FILTERS_MAX + 1];
        vuro_block block = b;
        block.filters = filters;
        ASSERT_EQ(vuro_block_header_decode(&block, nullptr, out.data() + pos), VURO_OK);
        dicts.push_back(static_cast<vuro_options_lzma *>(filters[0].options)->dict_size);
        vuro_filters_free(filters, nullptr);
        pos += vuro_block_total_size(&b);
    }
    const std::vector<uint32_t> expected = {1 << 16, 1 << 18, 1 << 16, 1 << 16};
    EXPECT_EQ(dicts, expected);
}

TEST(mt_encoder, progress_grows_and_ends_at_the_totals) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const bytes input = text(400000);
    const vuro_mt mt = mt_options(4, 30000, chain.filters);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
    uint64_t last_in = 0;
    uint64_t last_out = 0;
    vuro_get_progress(&strm, &last_in, &last_out);
    EXPECT_EQ(last_in, 0u);
    EXPECT_EQ(last_out, 12u);
    strm.next_in = input.data();
    bytes out(1000);
    vuro_ret ret = VURO_OK;
    while (ret == VURO_OK) {
        strm.avail_in = std::min<size_t>(input.data() + input.size() - strm.next_in, 5000);
        strm.next_out = out.data();
        strm.avail_out = out.size();
        ret = vuro_code(&strm, strm.next_in + strm.avail_in == input.data() + input.size()
                                   ? VURO_FINISH
                                   : VURO_RUN);
        uint64_t in = 0;
        uint64_t outp = 0;
        vuro_get_progress(&strm, &in, &outp);
        EXPECT_GE(in, last_in);
        EXPECT_GE(outp, last_out);
        EXPECT_LE(in, strm.total_in);
        last_in = in;
        last_out = outp;
    }
    ASSERT_EQ(ret, VURO_STREAM_END);
    EXPECT_EQ(last_in, input.size());
    EXPECT_EQ(last_out, strm.total_out);
    vuro_end(&strm);
}

// ---- Failures, re-initialisation and stress ---------------------------------------------------

// Failing each allocation in turn must give VURO_MEM_ERROR (from the initializer or from
// vuro_code), never a hang, and leave nothing allocated after vuro_end; runs past the last
// allocation succeed with the right output.
TEST(mt_encoder, every_failed_allocation_is_a_clean_mem_error) {
    lzma_chain chain(mt_test::small_lzma2_options(1 << 15), VURO_FILTER_LZMA2);
    const bytes input = text(50000);
    const vuro_mt mt = mt_options(3, 12000, chain.filters);
    const bytes reference = encode(mt, input);

    size_t successes = 0;
    for (size_t n = 1; successes < 3; ++n) {
        ASSERT_LT(n, 2000u) << "the failures never stop";
        locked_allocator memory;
        memory.fail_at(n);
        const vuro_allocator allocator = memory.table();
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = &allocator;
        vuro_ret ret = vuro_stream_encoder_mt(&strm, &mt);
        bytes out(reference.size() + 100);
        if (ret == VURO_OK) {
            strm.next_in = input.data();
            strm.avail_in = input.size();
            strm.next_out = out.data();
            strm.avail_out = out.size();
            do
                ret = vuro_code(&strm, VURO_FINISH);
            while (ret == VURO_OK);
        }
        if (ret == VURO_STREAM_END) {
            ++successes;
            out.resize(strm.total_out);
            EXPECT_EQ(out, reference) << n;
        } else {
            EXPECT_EQ(ret, VURO_MEM_ERROR) << "allocation " << n;
            successes = 0;
        }
        vuro_end(&strm);
        EXPECT_EQ(memory.live_blocks(), 0u) << "allocation " << n;
    }
}

// Re-initialising a handle, with the same or another thread count, in the middle of a Stream or
// after its end, starts a new Stream with nothing left over from the old one.
TEST(mt_encoder, reinitialising_keeps_nothing_of_the_old_stream) {
    lzma_chain chain(mt_test::small_lzma2_options(), VURO_FILTER_LZMA2);
    const bytes input = text(90000);
    const bytes reference = encode(mt_options(1, 10000, chain.filters), input);
    locked_allocator memory;
    const vuro_allocator allocator = memory.table();
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = &allocator;
    for (uint32_t threads : {4u, 4u, 1u, 7u, 7u, 2u}) {
        const vuro_mt abandoned = mt_options(threads, 10000, chain.filters);
        ASSERT_EQ(vuro_stream_encoder_mt(&strm, &abandoned), VURO_OK);
        run_steps(&strm, input, {{45000, VURO_RUN}}, SIZE_MAX, 100);
        const vuro_mt mt = mt_options(threads, 10000, chain.filters);
        ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
        EXPECT_EQ(run_steps(&strm, input, {{input.size(), VURO_FINISH}}), reference) << threads;
        uint64_t in = 0;
        uint64_t out = 0;
        vuro_get_progress(&strm, &in, &out);
        EXPECT_EQ(in, input.size());
        EXPECT_EQ(out, reference.size());
    }
    vuro_end(&strm);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

// Random splits, actions and time-outs on handles re-initialised with random thread counts:
// the output always equals that of one thread with the same actions at the same places.
TEST(mt_encoder, stress_random_splits_actions_timeouts_and_reinitialisation) {
    lzma_chain chain(mt_test::small_lzma2_options(1 << 15), VURO_FILTER_LZMA2);
    const bytes input = text(120000);
    std::mt19937 rng(1234);
    vuro_stream strm = VURO_STREAM_INIT;
    for (int round = 0; round < 24; ++round) {
        const uint64_t block_size = 1 + rng() % 30000;
        std::vector<step> steps;
        size_t left = input.size() - rng() % 1000;
        while (left > 0) {
            const size_t size = std::min<size_t>(left, rng() % 40000);
            const vuro_action actions[] = {VURO_RUN, VURO_RUN, VURO_FULL_FLUSH, VURO_FULL_BARRIER};
            steps.push_back({size, actions[rng() % 4]});
            left -= size;
        }
        steps.push_back({0, VURO_FINISH});
        size_t total = 0;
        for (const step &s : steps)
            total += s.size;

        vuro_stream ref_strm = VURO_STREAM_INIT;
        const vuro_mt ref_mt = mt_options(1, block_size, chain.filters);
        ASSERT_EQ(vuro_stream_encoder_mt(&ref_strm, &ref_mt), VURO_OK);
        const bytes reference = run_steps(&ref_strm, input, steps);
        vuro_end(&ref_strm);

        const uint32_t thread_choices[] = {1, 2, 3, 8, 16};
        vuro_mt mt = mt_options(thread_choices[rng() % 5], block_size, chain.filters);
        mt.timeout = rng() % 3 == 0 ? 1 + rng() % 5 : 0;
        ASSERT_EQ(vuro_stream_encoder_mt(&strm, &mt), VURO_OK);
        const bytes out = run_steps(&strm, input, steps, 1 + rng() % 50000, 1 + rng() % 9000);
        ASSERT_EQ(out, reference) << "round " << round;
        const bytes part(input.begin(), input.begin() + total);
        EXPECT_EQ(decode(out, part.size()), part);
    }
    vuro_end(&strm);
}

} // namespace
