// Parallel decoders of seekable files (vuro_lzip_decoder_mt, vuro_file_decoder_mt,
// vuro_auto_decoder_mt): whatever the file and however its input is served, the output and the
// final result equal the single-threaded decoders'. The caller here is a simulated file that
// serves input in pieces from an offset and follows the decoder's seek requests.
#include "formats_test_support.h"
#include "mt_decoder_test_support.h"
#include "mt_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using formats_test::lzip_member;
using mt_test::locked_allocator;
using vuro_test::bytes;
using vuro_test::SLOW_TARGET;

using start_fn = std::function<vuro_ret(vuro_stream *)>;

struct outcome {
    bytes out;
    vuro_ret ret = VURO_OK;
    size_t seeks = 0;
};

// Serves file from offset 0, in_step bytes at a time (0: everything from the offset on), into
// an output window of out_step bytes; follows VURO_SEEK_NEEDED unless seeking is refused.
outcome run(const start_fn &start, const bytes &file, size_t in_step, size_t out_step,
            bool may_seek = true, const vuro_allocator *allocator = nullptr) {
    outcome o;
    vuro_stream strm = VURO_STREAM_INIT;
    strm.allocator = allocator;
    o.ret = start(&strm);
    if (o.ret != VURO_OK) return o;
    uint64_t pos = 0;
    bytes window(out_step);
    size_t idle = 0;
    while (true) {
        if (strm.avail_in == 0 && pos < file.size()) {
            const size_t n =
                in_step == 0 ? file.size() - pos : std::min<size_t>(in_step, file.size() - pos);
            strm.next_in = file.data() + pos;
            strm.avail_in = n;
            pos += n;
        }
        strm.next_out = window.data();
        strm.avail_out = window.size();
        const uint64_t in_before = strm.total_in;
        const vuro_action action = pos == file.size() ? VURO_FINISH : VURO_RUN;
        const vuro_ret ret = vuro_code(&strm, action);
        const size_t produced = window.size() - strm.avail_out;
        o.out.insert(o.out.end(), window.begin(), window.begin() + produced);
        if (ret == VURO_SEEK_NEEDED && may_seek) {
            ++o.seeks;
            EXPECT_LE(strm.seek_pos, file.size());
            pos = std::min<uint64_t>(strm.seek_pos, file.size());
            strm.avail_in = 0;
            continue;
        }
        if (ret == VURO_GET_CHECK || ret == VURO_NO_CHECK || ret == VURO_UNSUPPORTED_CHECK)
            continue;
        if (ret != VURO_OK) {
            o.ret = ret;
            break;
        }
        idle = produced == 0 && strm.total_in == in_before ? idle + 1 : 0;
        if (idle > 100000) {
            o.ret = VURO_PROG_ERROR; // stuck
            break;
        }
    }
    vuro_end(&strm);
    return o;
}

vuro_mt options(uint32_t threads, uint32_t flags = VURO_CONCATENATED) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof(mt));
    mt.flags = flags;
    mt.threads = threads;
    // As a caller would set it: sizes from a damaged trailer or Index then cannot ask for
    // buffers beyond it.
    mt.memlimit_threading = 256 << 20;
    mt.memlimit_stop = UINT64_MAX;
    return mt;
}

start_fn lzip_mt(const vuro_mt &mt, uint64_t file_size) {
    return [=](vuro_stream *s) { return vuro_lzip_decoder_mt(s, &mt, file_size); };
}
start_fn xz_mt(const vuro_mt &mt, uint64_t file_size) {
    return [=](vuro_stream *s) { return vuro_file_decoder_mt(s, &mt, file_size); };
}
start_fn auto_mt(const vuro_mt &mt, uint64_t file_size) {
    return [=](vuro_stream *s) { return vuro_auto_decoder_mt(s, &mt, file_size); };
}
start_fn lzip_single(uint32_t flags = VURO_CONCATENATED) {
    return [=](vuro_stream *s) { return vuro_lzip_decoder(s, UINT64_MAX, flags); };
}
start_fn xz_single(uint32_t flags = VURO_CONCATENATED) {
    return [=](vuro_stream *s) { return vuro_stream_decoder(s, UINT64_MAX, flags); };
}
start_fn auto_single(uint32_t flags = VURO_CONCATENATED) {
    return [=](vuro_stream *s) { return vuro_auto_decoder(s, UINT64_MAX, flags); };
}

enum class kind { lzip, xz, any };

start_fn single_for(kind k, uint32_t flags) {
    return k == kind::lzip ? lzip_single(flags)
           : k == kind::xz ? xz_single(flags)
                           : auto_single(flags);
}
start_fn mt_for(kind k, const vuro_mt &mt, uint64_t size) {
    return k == kind::lzip ? lzip_mt(mt, size)
           : k == kind::xz ? xz_mt(mt, size)
                           : auto_mt(mt, size);
}

// The parallel decoder gives what the single-threaded one gives: same bytes, same result.
testing::AssertionResult same_as_single(kind k, const bytes &file, size_t in_step, size_t out_step,
                                        uint32_t threads, uint32_t flags = VURO_CONCATENATED,
                                        uint64_t file_size = 0,
                                        uint64_t memlimit_threading = 256 << 20) {
    if (file_size == 0) file_size = file.size();
    const outcome want = run(single_for(k, flags), file, 4096, 1 << 16, false);
    vuro_mt mt = options(threads, flags);
    mt.memlimit_threading = memlimit_threading;
    const outcome got = run(mt_for(k, mt, file_size), file, in_step, out_step);
    if (got.ret != want.ret)
        return testing::AssertionFailure()
               << "result " << got.ret << ", single-threaded " << want.ret;
    if (got.out != want.out)
        return testing::AssertionFailure()
               << got.out.size() << " bytes out, single-threaded " << want.out.size();
    return testing::AssertionSuccess();
}

bytes join(const std::vector<bytes> &parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An lzip file of members of these sizes, each of its own text.
bytes lzip_file(const std::vector<size_t> &sizes, uint8_t version = 1) {
    std::vector<bytes> members;
    for (size_t i = 0; i < sizes.size(); ++i)
        members.push_back(lzip_member(mt_decoder_test::text_data(sizes[i], uint32_t(i + 7)),
                                      version, formats_test::lzip_dict_byte(16), 1));
    return join(members);
}

bytes xz_stream(const std::vector<size_t> &sizes, bool sized, vuro_check check = VURO_CHECK_CRC64,
                mt_decoder_test::stream_map *map = nullptr) {
    return mt_decoder_test::build_stream(mt_decoder_test::text_blocks(sizes, sized), check, map);
}

struct file_case {
    const char *name;
    kind k;
    bytes file;
};

std::vector<file_case> valid_files() {
    const bytes sized = xz_stream({3000, 9000, 1, 4500}, true);
    const bytes sizeless = xz_stream({7000, 2000, 6000}, false, VURO_CHECK_CRC32);
    const bytes empty_stream = xz_stream({}, true, VURO_CHECK_NONE);
    return {
        {"lzip members", kind::lzip, lzip_file({5000, 0, 12000, 1, 3000})},
        {"one lzip member", kind::lzip, lzip_file({20000})},
        {"lzip version 0", kind::lzip, lzip_file({3000, 4000}, 0)},
        {"lzip versions mixed", kind::lzip, join({lzip_file({3000}, 0), lzip_file({4000})})},
        {"lzip trailing data", kind::lzip, join({lzip_file({3000, 2000}), bytes{'x', 'y'}})},
        {"xz sized Blocks", kind::xz, sized},
        {"xz sizeless Blocks", kind::xz, sizeless},
        {"xz Streams with padding", kind::xz,
         join({sizeless, bytes(4, 0), empty_stream, sized, bytes(8, 0)})},
        {"xz trailing data", kind::xz, join({sized, bytes{1, 2, 3, 4}})},
        {"auto lzip", kind::any, lzip_file({3000, 4000})},
        {"auto xz", kind::any, join({sized, sizeless})},
        {"auto xz trailing data", kind::any, join({sized, bytes{0, 0, 0, 0, 7}})},
        {"auto lzma", kind::any,
         formats_test::alone_file(mt_decoder_test::text_data(5000, 3), formats_test::preset(1),
                                  false, true)},
    };
}

TEST(PieceDecoderMt, SameAsSingleThreadedUnderAnySplit) {
    for (const file_case &c : valid_files()) {
        for (uint32_t threads : {1u, 3u}) {
            for (size_t in_step : {size_t(0), size_t(1), size_t(333), size_t(1) << 16}) {
                for (size_t out_step : {size_t(1), size_t(4096)}) {
                    if (in_step == 1 && out_step == 1 && threads == 1) continue;
                    SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, in "
                                                    << in_step << ", out " << out_step);
                    EXPECT_TRUE(same_as_single(c.k, c.file, in_step, out_step, threads));
                }
            }
        }
    }
}

// The whole file in one buffer: every seek moves the input position, none reaches the caller.
// A pipe (unknown size): no seek is ever asked for either.
TEST(PieceDecoderMt, SeeksOnlyWhenTheFileIsServedInPieces) {
    for (const file_case &c : valid_files()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(mt_for(c.k, options(4), c.file.size()), c.file, 0, 1 << 20).seeks, 0u);
        const outcome pipe =
            run(mt_for(c.k, options(4), VURO_FILE_SIZE_UNKNOWN), c.file, 100, 1 << 20, false);
        const outcome want = run(single_for(c.k, VURO_CONCATENATED), c.file, 100, 1 << 20, false);
        EXPECT_EQ(pipe.ret, want.ret);
        EXPECT_EQ(pipe.out, want.out);
        EXPECT_TRUE(
            same_as_single(c.k, c.file, 0, 1 << 20, 4, VURO_CONCATENATED, VURO_FILE_SIZE_UNKNOWN));
    }
    // Served in pieces, a file with several members does ask.
    const bytes lz = lzip_file({3000, 4000, 5000});
    EXPECT_GT(run(lzip_mt(options(2), lz.size()), lz, 512, 1 << 20).seeks, 0u);
}

// Without VURO_CONCATENATED only the first member or Stream counts, as in the single-threaded
// decoders; the notices come as there.
TEST(PieceDecoderMt, FlagsAsInTheSingleThreadedDecoders) {
    const bytes lz = lzip_file({3000, 4000});
    const bytes xz = join({xz_stream({3000, 100}, false, VURO_CHECK_NONE), xz_stream({500}, true)});
    for (uint32_t flags : {0u, uint32_t(VURO_TELL_ANY_CHECK | VURO_CONCATENATED),
                           uint32_t(VURO_TELL_NO_CHECK | VURO_CONCATENATED),
                           uint32_t(VURO_IGNORE_CHECK | VURO_CONCATENATED)}) {
        SCOPED_TRACE(flags);
        EXPECT_TRUE(same_as_single(kind::lzip, lz, 700, 4096, 2, flags));
        EXPECT_TRUE(same_as_single(kind::xz, xz, 700, 4096, 2, flags));
        EXPECT_TRUE(same_as_single(kind::any, xz, 700, 4096, 2, flags));
    }
}

// Damage anywhere, cuts anywhere: every version of a small file decodes as the single-threaded
// decoder decodes it, errors and the output before them included. On a slow target every cut
// and every byte is still tried, but with the ways of running and the flipped bits taken in
// turn rather than all of them at each position.
TEST(PieceDecoderMt, DamageAndTruncationAsInTheSingleThreadedDecoders) {
    struct {
        const char *name;
        kind k;
        bytes file;
    } cases[] = {
        {"lzip", kind::lzip, lzip_file({300, 0, 500, 200})},
        {"xz sized", kind::xz, join({xz_stream({300, 400}, true), xz_stream({200}, true)})},
        {"xz sizeless", kind::xz,
         join({xz_stream({300, 400}, false), bytes(4, 0), xz_stream({200}, false)})},
    };
    for (const auto &c : cases) {
        for (size_t cut = 0; cut < c.file.size(); ++cut) {
            const bytes cut_file(c.file.begin(), c.file.begin() + cut);
            SCOPED_TRACE(testing::Message() << c.name << " cut to " << cut);
            if (!SLOW_TARGET || cut % 2 == 0) {
                ASSERT_TRUE(same_as_single(c.k, cut_file, 97, 4096, 2));
            }
            // Every piece on the caller's thread.
            if (!SLOW_TARGET || cut % 2 != 0) {
                ASSERT_TRUE(same_as_single(c.k, cut_file, 97, 4096, 2, VURO_CONCATENATED, 0, 1));
            }
        }
        for (size_t at = 0; at < c.file.size(); ++at) {
            for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
                if (SLOW_TARGET && (flip == 0x80) != (at / 2 % 2 != 0)) continue;
                bytes damaged = c.file;
                damaged[at] ^= flip;
                SCOPED_TRACE(testing::Message() << c.name << " byte " << at << " ^ " << int(flip));
                ASSERT_TRUE(same_as_single(c.k, damaged, at % 2 ? 0 : 61, 4096, 2));
                ASSERT_TRUE(same_as_single(c.k, damaged, 200, 333, 2, VURO_CONCATENATED, 0, 1));
            }
        }
    }
}

// A Stream whose Index records the given (Unpadded Size, Uncompressed Size) pairs for the
// Blocks of a real Stream: the Index field and footer are rebuilt to say so.
bytes with_index(const bytes &stream, const mt_decoder_test::stream_map &map,
                 const std::vector<std::pair<vuro_vli, vuro_vli>> &records) {
    bytes out(stream.begin(), stream.begin() + map.index_start);
    vuro_index *index = vuro_index_init(nullptr);
    for (const auto &r : records)
        EXPECT_EQ(vuro_index_append(index, nullptr, r.first, r.second), VURO_OK);
    bytes field(vuro_index_size(index));
    size_t pos = 0;
    EXPECT_EQ(vuro_index_buffer_encode(index, field.data(), &pos, field.size()), VURO_OK);
    out.insert(out.end(), field.begin(), field.end());
    vuro_stream_flags flags;
    EXPECT_EQ(vuro_stream_header_decode(&flags, stream.data()), VURO_OK);
    flags.backward_size = vuro_index_size(index);
    bytes footer(12);
    EXPECT_EQ(vuro_stream_footer_encode(&flags, footer.data()), VURO_OK);
    out.insert(out.end(), footer.begin(), footer.end());
    vuro_index_end(index, nullptr);
    return out;
}

// An Index that lies about a Block's sizes, and so disagrees with its Block Header or with the
// Block itself, is damage: VURO_DATA_ERROR, after the Blocks before it.
TEST(PieceDecoderMt, IndexThatLiesAboutSizes) {
    for (bool sized : {true, false}) {
        mt_decoder_test::stream_map map;
        const bytes stream = xz_stream({3000, 4000, 2000}, sized, VURO_CHECK_CRC32, &map);
        std::vector<std::pair<vuro_vli, vuro_vli>> truth;
        for (size_t i = 0; i < map.block_start.size(); ++i)
            truth.push_back({map.block_end[i] - map.block_start[i] - 4, 0});
        truth[0].second = 3000;
        truth[1].second = 4000;
        truth[2].second = 2000;
        struct {
            size_t block;
            int64_t unpadded_delta;
            int64_t uncompressed_delta;
        } lies[] = {{1, 0, 1}, {1, 0, -1}, {1, 4, 0}, {1, -4, 0}, {0, 0, 5}, {2, 4, -3}};
        ASSERT_TRUE(same_as_single(kind::xz, with_index(stream, map, truth), 0, 4096, 2));
        for (const auto &lie : lies) {
            auto records = truth;
            records[lie.block].first += lie.unpadded_delta;
            records[lie.block].second += lie.uncompressed_delta;
            const bytes file = with_index(stream, map, records);
            SCOPED_TRACE(testing::Message()
                         << (sized ? "sized" : "sizeless") << ", Block " << lie.block << " "
                         << lie.unpadded_delta << " " << lie.uncompressed_delta);
            const outcome got = run(xz_mt(options(3), file.size()), file, 500, 4096);
            EXPECT_EQ(got.ret, VURO_DATA_ERROR);
            EXPECT_TRUE(same_as_single(kind::xz, file, 500, 4096, 3));
        }
    }
}

// An lzip trailer whose member size or data size lies: the member is damaged, whatever the size
// points at. A data size too small leaves the member's window (its output buffer) short.
TEST(PieceDecoderMt, LyingMemberSize) {
    const bytes a = lzip_member(mt_decoder_test::text_data(4000, 1));
    const bytes b = lzip_member(mt_decoder_test::text_data(3000, 2));
    const bytes c = lzip_member(mt_decoder_test::text_data(2000, 3));
    // Offsets of the fields from the end of the member: member size, data size.
    for (size_t from_end : {size_t(8), size_t(16)}) {
        for (int64_t delta :
             {int64_t(1), int64_t(-1), int64_t(a.size()), -int64_t(b.size()), int64_t(1000000)}) {
            bytes file = join({a, b, c});
            const size_t field = a.size() + b.size() - from_end;
            uint64_t size = 0;
            for (int i = 0; i < 8; ++i)
                size |= uint64_t(file[field + i]) << (8 * i);
            size += uint64_t(delta);
            for (int i = 0; i < 8; ++i)
                file[field + i] = uint8_t(size >> (8 * i));
            SCOPED_TRACE(testing::Message() << from_end << " " << delta);
            const outcome got = run(lzip_mt(options(3), file.size()), file, 0, 4096);
            EXPECT_EQ(got.ret, VURO_DATA_ERROR);
            EXPECT_TRUE(same_as_single(kind::lzip, file, 0, 4096, 3));
        }
    }
}

// memlimit_stop below a member's dictionary: VURO_MEMLIMIT_ERROR after the output before it,
// the need reported, and decoding goes on once the limit is raised. memlimit_threading below a
// piece's buffers: that piece is decoded on the caller's thread, with the same output.
TEST(PieceDecoderMt, MemoryLimits) {
    const bytes first = mt_decoder_test::text_data(3000, 1);
    const bytes small = lzip_member(first, 1, formats_test::lzip_dict_byte(12), 1);
    const bytes big =
        lzip_member(mt_decoder_test::text_data(3000, 2), 1, formats_test::lzip_dict_byte(22), 1);
    const bytes file = join({small, big, small});
    const bytes want = run(lzip_single(), file, 0, 1 << 20, false).out;

    vuro_mt mt = options(2);
    mt.memlimit_stop = 1 << 20;
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_lzip_decoder_mt(&strm, &mt, file.size()), VURO_OK);
    bytes out(1 << 20);
    strm.next_in = file.data();
    strm.avail_in = file.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(strm.total_out, first.size());
    EXPECT_GE(vuro_memusage(&strm), (uint64_t(4) << 20) + 33216);
    EXPECT_EQ(vuro_memlimit_set(&strm, 16 << 20), VURO_OK);
    vuro_ret ret;
    while ((ret = vuro_code(&strm, VURO_FINISH)) == VURO_OK) {
    }
    EXPECT_EQ(ret, VURO_STREAM_END);
    out.resize(strm.total_out);
    EXPECT_EQ(out, want);
    vuro_end(&strm);

    for (uint64_t threading : {uint64_t(1), uint64_t(200000), uint64_t(6) << 20}) {
        vuro_mt lean = options(3);
        lean.memlimit_threading = threading;
        const outcome got = run(lzip_mt(lean, file.size()), file, 1000, 700);
        EXPECT_EQ(got.ret, VURO_STREAM_END) << threading;
        EXPECT_EQ(got.out, want) << threading;
    }
}

// The memory the decoder allocates stays within memlimit_stop, however many threads wait.
TEST(PieceDecoderMt, AllocationsStayWithinTheLimit) {
    std::vector<size_t> sizes(12, 40000);
    const bytes lz = lzip_file(sizes);
    const bytes xz = xz_stream(sizes, false);
    for (const auto &[k, file] : {std::pair<kind, const bytes &>{kind::lzip, lz},
                                  std::pair<kind, const bytes &>{kind::xz, xz}}) {
        locked_allocator alloc;
        vuro_mt mt = options(8);
        mt.memlimit_threading = 600000;
        mt.memlimit_stop = 600000;
        const outcome got = run(mt_for(k, mt, file.size()), file, 8192, 4096, true, alloc.handle());
        EXPECT_EQ(got.ret, VURO_STREAM_END);
        EXPECT_EQ(got.out, run(single_for(k, VURO_CONCATENATED), file, 0, 1 << 20, false).out);
        EXPECT_LE(alloc.peak_bytes(), mt.memlimit_stop);
        // The pieces went to workers, not all to the caller's thread.
        EXPECT_TRUE(alloc.foreign_thread());
    }
}

// Running out of memory at any allocation gives VURO_MEM_ERROR or a correct result, never a
// crash or a leak.
TEST(PieceDecoderMt, AllocationFailureAnywhere) {
    const bytes lz = lzip_file({3000, 4000, 100});
    const bytes xz = join({xz_stream({3000, 500}, false), xz_stream({700}, true)});
    for (const auto &[k, file] : {std::pair<kind, const bytes &>{kind::lzip, lz},
                                  std::pair<kind, const bytes &>{kind::xz, xz}}) {
        const bytes want = run(single_for(k, VURO_CONCATENATED), file, 0, 1 << 20, false).out;
        for (size_t n = 1;; ++n) {
            locked_allocator alloc;
            alloc.fail_at(n);
            const outcome got =
                run(mt_for(k, options(2), file.size()), file, 1500, 4096, true, alloc.handle());
            EXPECT_EQ(alloc.live_bytes(), 0u) << n;
            if (got.ret == VURO_STREAM_END) {
                EXPECT_EQ(got.out, want) << n;
                if (alloc.calls() < n) break;
                continue;
            }
            EXPECT_EQ(got.ret, VURO_MEM_ERROR) << n;
        }
    }
}

// Blocks that are done wait in memory until the caller reads them. A caller that reads nothing
// for a while holds only the Blocks in flight (one per thread and half as many again, each
// with its whole output buffer), not two per thread, in both threaded .xz decoders.
TEST(PieceDecoderMt, BlocksInFlightAreBounded) {
    constexpr size_t block = 1 << 20;
    constexpr uint32_t threads = 4;
    // Data that compresses to almost nothing, so that the output buffers are what counts.
    std::vector<mt_decoder_test::block_plan> blocks;
    for (uint32_t i = 0; i < 16; ++i) {
        bytes data(block);
        for (size_t j = 0; j < block; ++j)
            data[j] = uint8_t('a' + (j / 4096 + i) % 26);
        blocks.push_back({data, true});
    }
    const bytes file = mt_decoder_test::build_stream(blocks, VURO_CHECK_CRC32);
    const bytes want = mt_decoder_test::plain_of(blocks);
    const vuro_mt mt = options(threads);
    const std::pair<const char *, start_fn> decoders[] = {
        {"file decoder", xz_mt(mt, file.size())},
        {"stream decoder", [&](vuro_stream *s) { return vuro_stream_decoder_mt(s, &mt); }},
    };
    for (const auto &[name, start] : decoders) {
        SCOPED_TRACE(name);
        locked_allocator alloc;
        vuro_stream strm = VURO_STREAM_INIT;
        strm.allocator = alloc.handle();
        ASSERT_EQ(start(&strm), VURO_OK);
        // All the input, no room for output, until the decoder has taken what it can hold.
        uint64_t pos = 0;
        for (int idle = 0; idle < 300;) {
            if (strm.avail_in == 0 && pos < file.size()) {
                strm.next_in = file.data() + pos;
                strm.avail_in = file.size() - pos;
                pos = file.size();
            }
            strm.avail_out = 0;
            const uint64_t before = strm.total_in;
            const vuro_ret ret = vuro_code(&strm, VURO_RUN);
            if (ret == VURO_SEEK_NEEDED) {
                pos = strm.seek_pos;
                strm.avail_in = 0;
                continue;
            }
            ASSERT_TRUE(ret == VURO_OK || ret == VURO_BUF_ERROR) << ret;
            if (strm.total_in == before) {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Six Blocks' buffers and what the workers keep beside them; two per thread would be
        // eight.
        EXPECT_GE(alloc.peak_bytes(), 6 * block);
        EXPECT_LT(alloc.peak_bytes(), 7 * block);
        // Then everything comes out as it should.
        bytes out(want.size() + 1);
        strm.next_out = out.data();
        strm.avail_out = out.size();
        vuro_ret ret = VURO_OK;
        while (ret == VURO_OK || ret == VURO_SEEK_NEEDED) {
            if (ret == VURO_SEEK_NEEDED) pos = strm.seek_pos, strm.avail_in = 0;
            if (strm.avail_in == 0 && pos < file.size()) {
                strm.next_in = file.data() + pos;
                strm.avail_in = file.size() - pos;
                pos = file.size();
            }
            ret = vuro_code(&strm, pos == file.size() ? VURO_FINISH : VURO_RUN);
        }
        EXPECT_EQ(ret, VURO_STREAM_END);
        out.resize(out.size() - strm.avail_out);
        EXPECT_TRUE(out == want);
        vuro_end(&strm);
    }
}

TEST(PieceDecoderMt, Initialisation) {
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_lzip_decoder_mt(&strm, nullptr, 100), VURO_PROG_ERROR);
    vuro_mt mt = options(0);
    EXPECT_EQ(vuro_file_decoder_mt(&strm, &mt, 100), VURO_OPTIONS_ERROR);
    mt = options(VURO_THREADS_MAX + 1);
    EXPECT_EQ(vuro_auto_decoder_mt(&strm, &mt, 100), VURO_OPTIONS_ERROR);
    mt = options(2, 0x40);
    EXPECT_EQ(vuro_lzip_decoder_mt(&strm, &mt, 100), VURO_OPTIONS_ERROR);
    // A handle used for one file decodes the next one as well.
    const bytes a = lzip_file({3000, 2000});
    const bytes b = xz_stream({1000, 2000}, false);
    mt = options(2);
    for (const bytes *file : {&a, &b, &a}) {
        ASSERT_EQ(vuro_auto_decoder_mt(&strm, &mt, file->size()), VURO_OK);
        bytes out(1 << 16);
        strm.next_in = file->data();
        strm.avail_in = file->size();
        strm.next_out = out.data();
        strm.avail_out = out.size();
        EXPECT_EQ(vuro_code(&strm, VURO_FINISH), VURO_STREAM_END);
    }
    vuro_end(&strm);
}

} // namespace
