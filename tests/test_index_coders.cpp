// The Index field coders: encoder and decoder (streaming and one-call), the decoder's memory
// limit, the verifier, and their reaction to truncated and altered fields.
#include <gtest/gtest.h>

#include "vuro.h"
#include "xz/index.h"
#include "xz_test_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace xz_test;

// One Index record as the tests pass it to append and read it back: the Unpadded Size and
// Uncompressed Size of a Block, in bytes.
struct record {
    vuro_vli unpadded, uncompressed;
};

// Steps a linear congruential generator, so the same n and seed give the same list on each call; a
// test can rebuild a list instead of keeping it. Unpadded sizes run from 5, the smallest that
// append takes, to 3000004, and uncompressed sizes stay below 90000000, so the encoded integers
// are one to four bytes long. A state divisible by 5 yields an empty Block.
std::vector<record> varied_records(size_t n, unsigned seed) {
    std::vector<record> out;
    for (size_t k = 0; k < n; ++k) {
        seed = seed * 1103515245u + 12345u;
        out.push_back({5 + (seed >> 6) % 3000000, (seed % 5 == 0) ? 0 : (seed >> 3) % 90000000});
    }
    return out;
}

// The caller owns the returned Index and must end it. A refused append is only a non-fatal test
// failure, so the Index would still come back, short of that record.
vuro_index *index_of(const std::vector<record> &records) {
    vuro_index *i = vuro_index_init(nullptr);
    for (const record &r : records)
        EXPECT_EQ(vuro_index_append(i, nullptr, r.unpadded, r.uncompressed), VURO_OK);
    return i;
}

bytes encode(const vuro_index *i) {
    // The buffer is exactly as long as vuro_index_size promises, with no slack, so a size that is
    // too small fails with an error and one that is too large shows up in the final position.
    bytes out(vuro_index_size(i));
    size_t pos = 0;
    EXPECT_EQ(vuro_index_buffer_encode(i, out.data(), &pos, out.size()), VURO_OK);
    EXPECT_EQ(pos, out.size());
    return out;
}

// One-call decoding without a memory limit; *pos_out receives the position reached.
vuro_ret decode(const uint8_t *in, size_t size, vuro_index **out, size_t *pos_out = nullptr) {
    // The limit goes in by pointer because the decoder writes the needed amount back when it
    // refuses; the local copy absorbs that.
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    const vuro_ret ret = vuro_index_buffer_decode(out, &memlimit, nullptr, in, &pos, size);
    if (pos_out != nullptr) *pos_out = pos;
    return ret;
}

std::vector<record> records_of(const vuro_index *i) {
    std::vector<record> out;
    vuro_index_iter it;
    vuro_index_iter_init(&it, i);
    // vuro_index_iter_next returns true when nothing is left, hence the negation. Block mode also
    // visits Blocks with an uncompressed size of 0, which the round trips of {5, 0} depend on.
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK))
        out.push_back({it.block.unpadded_size, it.block.uncompressed_size});
    return out;
}

// Order matters here: two lists with the same records in another sequence are different.
bool same(const std::vector<record> &a, const std::vector<record> &b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].unpadded != b[k].unpadded || a[k].uncompressed != b[k].uncompressed) return false;
    return true;
}

// Runs a streaming coder with at most `chunk` bytes of input and output per call.
vuro_ret run_chunked(vuro_stream *strm, const bytes &in, bytes *out, size_t chunk) {
    size_t in_pos = 0;
    vuro_ret ret = VURO_OK;
    uint8_t buf[64];
    // Any result other than VURO_OK ends the loop, including errors, so the caller must compare
    // the returned value with VURO_STREAM_END.
    while (ret == VURO_OK) {
        const size_t n = std::min(chunk, in.size() - in_pos);
        strm->next_in = in.data() + in_pos;
        strm->avail_in = n;
        strm->next_out = buf;
        // The local buffer caps the output at 64 bytes per call, whatever chunk is.
        strm->avail_out = std::min(chunk, sizeof(buf));
        // FINISH is passed as soon as the rest of the input is on offer. Ten bytes in chunks of 7
        // give RUN with 7 and then, if all were taken, FINISH with 3. An encoder has no input
        // here, so it gets FINISH from the first call.
        ret = vuro_code(strm, in_pos + n == in.size() ? VURO_FINISH : VURO_RUN);
        // Only the bytes really consumed count; whatever the coder left is offered again in the
        // next round.
        in_pos += n - strm->avail_in;
        // Collected before the loop condition looks at ret, so the output of the call that returns
        // VURO_STREAM_END is kept too.
        if (out != nullptr) out->insert(out->end(), buf, strm->next_out);
    }
    return ret;
}

TEST(IndexEncoder, EmptyIndexField) {
    vuro_index *i = vuro_index_init(nullptr);
    const bytes field = encode(i);
    // Eight bytes are the indicator, a record count of 0, two padding bytes and the CRC32.
    ASSERT_EQ(field.size(), 8u);
    EXPECT_EQ(field[0], 0x00);
    EXPECT_EQ(field[1], 0x00);
    EXPECT_EQ(field[2], 0x00);
    EXPECT_EQ(field[3], 0x00);
    uint8_t crc[4];
    // The CRC32 covers everything before itself, padding included, and is stored little endian.
    put_le32(crc, vuro_crc32(field.data(), 4, 0));
    EXPECT_EQ(0, std::memcmp(&field[4], crc, 4));
    vuro_index_end(i, nullptr);
}

// Records of many integer widths, and Indexes joined from several Streams (which encode as one
// list), survive a round trip.
TEST(IndexCoders, RoundTrips) {
    // Integers take seven bits per byte, so the values sit at width changes: 127 is the last to
    // fit one byte, 128 needs two, and 1 << 56 needs nine. With 700 records the count itself takes
    // two bytes.
    std::vector<std::vector<record>> lists = {
        {{5, 0}},
        {{5, 0}, {128, 1}},
        {{VURO_VLI_C(1) << 56, 0}, {127, 128}},
        {{17, 0}, {17, 0}, {17, 0}},
        varied_records(700, 1),
    };
    for (const auto &list : lists) {
        vuro_index *i = index_of(list);
        const bytes field = encode(i);

        vuro_index *back = nullptr;
        size_t pos = 0;
        ASSERT_EQ(decode(field.data(), field.size(), &back, &pos), VURO_OK);
        EXPECT_EQ(pos, field.size());
        EXPECT_TRUE(same(records_of(back), list));
        // Comparing the bytes as well as the records also covers the count, padding and CRC32 of
        // the second encoding.
        EXPECT_EQ(encode(back), field) << "decoded Index encodes to the same bytes";
        vuro_index_end(back, nullptr);
        vuro_index_end(i, nullptr);
    }

    // Two Streams joined: the field lists all Blocks as if they were in one Stream.
    vuro_index *a = index_of({{30, 3}, {40, 4}});
    vuro_index *b = index_of({{50, 5}});
    // A successful cat moves the contents of b into a, so b must not be used or ended afterwards;
    // only a and one are ended below.
    ASSERT_EQ(vuro_index_cat(a, b, nullptr), VURO_OK);
    vuro_index *one = index_of({{30, 3}, {40, 4}, {50, 5}});
    EXPECT_EQ(encode(a), encode(one));
    vuro_index_end(a, nullptr);
    vuro_index_end(one, nullptr);
}

// Padding lengths 3, 2, 1 and 0 in turn: the unpadded size is 5 + vli_size(count) + list, and
// one-byte records add 2 each.
TEST(IndexCoders, PaddingLengths) {
    // The two bits of extra choose the list: bit 0 makes the first record three bytes long and bit
    // 1 adds a second record of two bytes. For extra = 3 the list is 3 + 2 = 5 bytes.
    for (size_t extra = 0; extra < 4; ++extra) {
        std::vector<record> list(1, {5, 0});
        if (extra & 1) list[0].uncompressed = 200; // two-byte integer: list grows by one byte
        for (size_t k = 0; k < (extra >> 1); ++k)
            list.push_back({5, 0});
        vuro_index *i = index_of(list);
        const bytes field = encode(i);
        // Indexed by extra, this is what brings 8, 9, 10 and 11 bytes up to a multiple of four.
        // For extra = 1 the 9 bytes get 3 more and the field is 12 long.
        const size_t padding[4] = {0, 3, 2, 1};
        const size_t unpadded = 8 + extra;
        ASSERT_EQ(field.size(), unpadded + padding[extra]);
        // Padding lies between the list and the CRC32, so the scan leaves out the last four bytes.
        // For extra = 1 it checks offsets 5 to 7; for extra = 0 the range is empty.
        for (size_t k = unpadded - 4; k < field.size() - 4; ++k)
            EXPECT_EQ(field[k], 0x00);
        vuro_index *back = nullptr;
        EXPECT_EQ(decode(field.data(), field.size(), &back), VURO_OK);
        vuro_index_end(back, nullptr);
        vuro_index_end(i, nullptr);
    }
}

// Index fields written by another encoder decode to the Blocks of the file, and encode back to
// the same bytes.
TEST(IndexCoders, FixturesFromAnotherEncoder) {
    // A fixture with the Block count and the total uncompressed size its Index must report.
    struct row {
        const char *file;
        size_t blocks;
        vuro_vli uncompressed;
    };
    for (const row &r : {row{"text-crc64.xz", 1, 65536}, row{"text1m-multiblock.xz", 2, 1048576},
                         row{"empty.xz", 1, 0}, row{"text-sha256.xz", 1, 65536}}) {
        const bytes file = read_fixture(r.file);
        const bytes field = index_field_of(file);
        vuro_index *i = nullptr;
        ASSERT_EQ(decode(field.data(), field.size(), &i), VURO_OK) << r.file;
        EXPECT_EQ(vuro_index_block_count(i), r.blocks) << r.file;
        EXPECT_EQ(vuro_index_uncompressed_size(i), r.uncompressed) << r.file;
        EXPECT_EQ(vuro_index_size(i), field.size());
        // Header, Blocks, Index and footer account for every byte of the file.
        EXPECT_EQ(vuro_index_stream_size(i), file.size()) << r.file;
        EXPECT_EQ(encode(i), field) << r.file;

        // The verifier accepts the same field for the same Blocks.
        vuro_index_hash *h = vuro_index_hash_init(nullptr, nullptr);
        // The verifier has to know all the Blocks before it sees the first byte of the field,
        // because append is refused once decoding has begun.
        for (const record &rec : records_of(i))
            ASSERT_EQ(vuro_index_hash_append(h, rec.unpadded, rec.uncompressed), VURO_OK);
        EXPECT_EQ(vuro_index_hash_size(h), field.size());
        size_t pos = 0;
        // Unlike the one-call decoder, which reports a complete field with VURO_OK, the verifier
        // is a streaming interface and returns VURO_STREAM_END.
        EXPECT_EQ(vuro_index_hash_decode(h, field.data(), &pos, field.size()), VURO_STREAM_END);
        EXPECT_EQ(pos, field.size());
        vuro_index_hash_end(h, nullptr);
        vuro_index_end(i, nullptr);
    }
}

// Any split of input and output gives the same bytes and the same Index.
TEST(IndexCoders, StreamingInAnyChunks) {
    const std::vector<record> list = varied_records(300, 7);
    vuro_index *i = index_of(list);
    const bytes field = encode(i);
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)}) {
        SCOPED_TRACE(chunk);
        vuro_stream strm = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_index_encoder(&strm, i), VURO_OK);
        bytes out;
        // The encoder reads from the Index and takes no stream input, so the input is empty and
        // only the output is really split.
        EXPECT_EQ(run_chunked(&strm, {}, &out, chunk), VURO_STREAM_END);
        EXPECT_EQ(out, field);
        // Only RUN and FINISH are accepted.
        EXPECT_EQ(vuro_index_encoder(&strm, i), VURO_OK);
        // The encoder was set up anew just above, so the action is judged on a fresh coder and not
        // on one that has already finished.
        EXPECT_EQ(vuro_code(&strm, VURO_SYNC_FLUSH), VURO_PROG_ERROR);
        // Ending the stream leaves i alone: the encoder only borrows it, and the next round
        // encodes it again.
        vuro_end(&strm);

        // A non-null junk pointer makes the clearing visible. It must never be dereferenced or
        // ended.
        vuro_index *back = reinterpret_cast<vuro_index *>(1);
        ASSERT_EQ(vuro_index_decoder(&strm, &back, UINT64_MAX), VURO_OK);
        EXPECT_EQ(back, nullptr) << "the slot is cleared at once";
        EXPECT_EQ(run_chunked(&strm, field, nullptr, chunk), VURO_STREAM_END);
        EXPECT_EQ(strm.total_in, field.size());
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(same(records_of(back), list));
        // The finished Index belongs to the caller by now, so ending the stream does not free it
        // and it needs its own vuro_index_end.
        vuro_end(&strm);
        vuro_index_end(back, nullptr);
    }
    vuro_index_end(i, nullptr);
}

TEST(IndexEncoder, BufferArguments) {
    vuro_index *i = index_of(varied_records(10, 3));
    const vuro_vli size = vuro_index_size(i);
    // Five guard bytes precede the place where the field goes; encoding starts at position 5 and
    // has to end exactly at the end of the buffer.
    bytes out(size + 5, 0xEE);
    size_t pos = 5;
    // With one byte too few the call fails and leaves the position at 5, so the caller can retry
    // with more room.
    EXPECT_EQ(vuro_index_buffer_encode(i, out.data(), &pos, out.size() - 1), VURO_BUF_ERROR);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(vuro_index_buffer_encode(nullptr, out.data(), &pos, out.size()), VURO_PROG_ERROR);
    // A position beyond the end of the buffer is a caller's mistake, not a lack of room, and gets
    // a different error.
    pos = out.size() + 1;
    EXPECT_EQ(vuro_index_buffer_encode(i, out.data(), &pos, out.size()), VURO_PROG_ERROR);
    pos = 5;
    ASSERT_EQ(vuro_index_buffer_encode(i, out.data(), &pos, out.size()), VURO_OK);
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(out[4], 0xEE) << "nothing before out_pos is touched";
    vuro_index_end(i, nullptr);
}

// Every truncation and every single-byte change of a field is an error, never a different
// Index, and the input position is restored.
TEST(IndexDecoder, TruncationsAndAlterations) {
    vuro_index *i = index_of(varied_records(20, 5));
    const bytes field = encode(i);
    vuro_index_end(i, nullptr);

    // The one-call decoder takes its input as complete, so running out of bytes is damage and not
    // a request for more. That holds for length 0 as well.
    for (size_t len = 0; len < field.size(); ++len) {
        vuro_index *out = nullptr;
        size_t pos = 0;
        EXPECT_EQ(decode(field.data(), len, &out, &pos), VURO_DATA_ERROR) << len;
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(out, nullptr);
    }
    for (size_t k = 0; k < field.size(); ++k) {
        // 0x01 changes the lowest bit, 0x80 the bit that says whether an integer continues in the
        // next byte, and 0xFF inverts the whole byte.
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            bytes bad = field;
            bad[k] ^= flip;
            vuro_index *out = nullptr;
            size_t pos = 0;
            EXPECT_EQ(decode(bad.data(), bad.size(), &out, &pos), VURO_DATA_ERROR)
                << "byte " << k << " ^ " << int(flip);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(pos, 0u);

            // The verifier, knowing the real Blocks, refuses it too.
            vuro_index *ref = index_of(varied_records(20, 5));
            // Each altered field gets a verifier of its own, since one that has begun decoding
            // accepts no more Blocks. Its records come from the same seed as the original field.
            vuro_index_hash *h = vuro_index_hash_init(nullptr, nullptr);
            for (const record &r : records_of(ref))
                ASSERT_EQ(vuro_index_hash_append(h, r.unpadded, r.uncompressed), VURO_OK);
            pos = 0;
            EXPECT_EQ(vuro_index_hash_decode(h, bad.data(), &pos, bad.size()), VURO_DATA_ERROR)
                << "byte " << k;
            vuro_index_hash_end(h, nullptr);
            vuro_index_end(ref, nullptr);
        }
    }
}

TEST(IndexDecoder, SpecificDamage) {
    // Build fields by hand with a correct CRC32 so only the named fault is present.
    auto with_crc = [](bytes body) {
        // Pads with zeros until body and CRC32 together are a multiple of four. Five body bytes
        // get three zeros and end up as a 12-byte field; four body bytes get none.
        while ((body.size() + 4) % 4 != 0)
            body.push_back(0);
        uint8_t crc[4];
        put_le32(crc, vuro_crc32(body.data(), body.size(), 0));
        body.insert(body.end(), crc, crc + 4);
        return body;
    };
    struct row {
        const char *what;
        bytes field;
        vuro_ret ret;
    };
    // Offsets 5 to 7 hold the padding. After the middle one is changed the CRC32 at offset 8 is
    // computed again, otherwise the checksum would be what fails.
    bytes nonzero_padding = with_crc({0x00, 0x01, 0x05, 0x80, 0x01}); // three padding bytes
    nonzero_padding[6] = 0x01;
    put_le32(&nonzero_padding[8], vuro_crc32(nonzero_padding.data(), 8, 0));
    // The long integers are worked out by hand. The too large Unpadded Size is 2^63 - 3, which
    // would pass 2^63 - 1 when rounded up to a multiple of four. The overlong count stores 1 in
    // two bytes. In the last row the first uncompressed size is 2^63 - 1, so adding 1 from the
    // second record overflows although each record is valid alone.
    const row rows[] = {
        {"valid", with_crc({0x00, 0x01, 0x05, 0x00}), VURO_OK},
        {"valid with padding", with_crc({0x00, 0x01, 0x05, 0x80, 0x01}), VURO_OK},
        {"indicator not 0", with_crc({0x01, 0x01, 0x05, 0x00}), VURO_DATA_ERROR},
        {"unpadded size 4", with_crc({0x00, 0x01, 0x04, 0x00}), VURO_DATA_ERROR},
        {"unpadded size too large",
         with_crc({0x00, 0x01, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}),
         VURO_DATA_ERROR},
        {"overlong count", with_crc({0x00, 0x81, 0x00, 0x05, 0x00}), VURO_DATA_ERROR},
        {"non-zero padding", nonzero_padding, VURO_DATA_ERROR},
        {"count larger than the field allows", with_crc({0x00, 0x7F, 0x05, 0x00}), VURO_DATA_ERROR},
        {"sum of sizes overflows",
         with_crc(
             {0x00, 0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x05, 0x01}),
         VURO_DATA_ERROR},
    };
    for (const row &r : rows) {
        vuro_index *out = nullptr;
        EXPECT_EQ(decode(r.field.data(), r.field.size(), &out), r.ret) << r.what;
        // Runs for the failing rows too, where out is still null.
        vuro_index_end(out, nullptr);
    }
}

// The declared count is checked against what the input can hold before anything is
// allocated for the records.
TEST(IndexDecoder, RecordCountBoundedByInput) {
    // Reaches the allocation callback through the allocator's opaque pointer, because lambdas
    // without captures are needed to convert to plain function pointers.
    struct counting {
        int allocs = 0;
    } c;
    vuro_allocator a = {[](void *o, size_t n, size_t s) -> void * {
                            ++static_cast<counting *>(o)->allocs;
                            return malloc(n * s);
                        },
                        [](void *, void *p) { free(p); }, &c};
    // Ten bytes of input can hold at most five records.
    for (uint8_t count : {uint8_t(5), uint8_t(6)}) {
        // Two bytes are the indicator and the count, and the other eight hold four records. A
        // count of 5 passes the bound of 10 / 2 but the input ends after the fourth record; a
        // count of 6 already fails the bound. Both give the same error, so the allocation counter
        // has to tell them apart.
        bytes field = {0x00, count, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00};
        vuro_index *out = nullptr;
        uint64_t memlimit = UINT64_MAX;
        size_t pos = 0;
        c.allocs = 0;
        EXPECT_EQ(vuro_index_buffer_decode(&out, &memlimit, &a, field.data(), &pos, field.size()),
                  VURO_DATA_ERROR);
        if (count == 6) {
            EXPECT_EQ(c.allocs, 2) << "only the empty Index was allocated";
        } else {
            EXPECT_GT(c.allocs, 2) << "five records are plausible and get their group";
        }
    }
}

TEST(IndexDecoder, BufferMemlimit) {
    vuro_index *i = index_of(varied_records(1200, 9));
    const bytes field = encode(i);
    vuro_index_end(i, nullptr);
    // The estimate for one Stream with 1200 Blocks; the decoder must arrive at the same figure
    // from the record count alone.
    const uint64_t needed = vuro_index_memusage(1, 1200);

    uint64_t memlimit = needed - 1;
    vuro_index *out = nullptr;
    size_t pos = 0;
    // The refusal stores the needed amount in memlimit and leaves pos at 0, so the next call
    // succeeds with the very same variables.
    EXPECT_EQ(vuro_index_buffer_decode(&out, &memlimit, nullptr, field.data(), &pos, field.size()),
              VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(memlimit, needed);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(vuro_index_buffer_decode(&out, &memlimit, nullptr, field.data(), &pos, field.size()),
              VURO_OK);
    EXPECT_EQ(vuro_index_block_count(out), 1200u);
    vuro_index_end(out, nullptr);

    // A limit of 0 works like 1.
    memlimit = 0;
    pos = 0;
    EXPECT_EQ(vuro_index_buffer_decode(&out, &memlimit, nullptr, field.data(), &pos, field.size()),
              VURO_MEMLIMIT_ERROR);
    EXPECT_EQ(memlimit, needed);

    EXPECT_EQ(vuro_index_buffer_decode(nullptr, &memlimit, nullptr, field.data(), &pos, 8),
              VURO_PROG_ERROR);
    // A non-null junk value again, to show that the slot is cleared even though the call fails on
    // the missing limit.
    out = reinterpret_cast<vuro_index *>(1);
    EXPECT_EQ(vuro_index_buffer_decode(&out, nullptr, nullptr, field.data(), &pos, 8),
              VURO_PROG_ERROR);
    EXPECT_EQ(out, nullptr) << "the slot is cleared before the other arguments are checked";
    // Position 9 lies past the given size of 8.
    pos = 9;
    EXPECT_EQ(vuro_index_buffer_decode(&out, &memlimit, nullptr, field.data(), &pos, 8),
              VURO_PROG_ERROR);
}

// The streaming decoder stops at the memory check and carries on once the limit is raised,
// without losing any byte it has already consumed.
TEST(IndexDecoder, StreamingMemlimitAndContinuation) {
    vuro_index *i = index_of(varied_records(1500, 11));
    const bytes field = encode(i);
    vuro_index_end(i, nullptr);
    const uint64_t needed = vuro_index_memusage(1, 1500);

    // Byte by byte, the memory check is met with no input left over; with the whole field in one
    // piece, the records are still waiting in the stream.
    for (size_t chunk : {size_t(1), field.size()}) {
        SCOPED_TRACE(chunk);
        vuro_stream strm = VURO_STREAM_INIT;
        vuro_index *out = nullptr;
        ASSERT_EQ(vuro_index_decoder(&strm, &out, 1000), VURO_OK);
        EXPECT_EQ(vuro_memlimit_get(&strm), 1000u);
        // Until the record count has been read there is no estimate, and the usage is reported as
        // 1.
        EXPECT_EQ(vuro_memusage(&strm), 1u);

        size_t in_pos = 0;
        vuro_ret ret = VURO_OK;
        int memlimit_errors = 0;
        // A memory limit error does not end the loop, since decoding can go on after it; other
        // errors do.
        while (ret == VURO_OK || ret == VURO_MEMLIMIT_ERROR) {
            if (ret == VURO_MEMLIMIT_ERROR) {
                ++memlimit_errors;
                EXPECT_EQ(vuro_memusage(&strm), needed);
                // A new limit below the current need is refused, and the call after it must still
                // fail without taking input.
                EXPECT_EQ(vuro_memlimit_set(&strm, needed - 1), VURO_MEMLIMIT_ERROR);
                // Still refused until the limit really is high enough.
                const size_t avail = strm.avail_in;
                EXPECT_EQ(vuro_code(&strm, VURO_RUN), VURO_MEMLIMIT_ERROR);
                EXPECT_EQ(strm.avail_in, avail);
                ASSERT_EQ(vuro_memlimit_set(&strm, needed), VURO_OK);
                EXPECT_EQ(vuro_memlimit_get(&strm), needed);
            }
            const size_t n = std::min(chunk, field.size() - in_pos);
            // After a memory limit error the unread input is still in the stream and must not be
            // replaced, or those bytes would be lost. Only when nothing is left does the next
            // piece go in.
            if (ret != VURO_MEMLIMIT_ERROR || strm.avail_in == 0) {
                strm.next_in = field.data() + in_pos;
                strm.avail_in = n;
                // Counts the bytes handed over, not those consumed; the decoder's own progress is
                // checked through total_in.
                in_pos += n;
            }
            ret = vuro_code(&strm, VURO_RUN);
        }
        EXPECT_EQ(ret, VURO_STREAM_END);
        // The limit is checked once for the whole field, so a single raise is enough.
        EXPECT_EQ(memlimit_errors, 1);
        EXPECT_EQ(strm.total_in, field.size());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(vuro_index_block_count(out), 1500u);
        vuro_end(&strm);
        vuro_index_end(out, nullptr);
    }
}

// A decoder ended or re-initialised halfway frees the Index it was building (checked by the
// leak checker under sanitizers) and starts over cleanly.
TEST(IndexDecoder, ReinitialisedHalfway) {
    vuro_index *i = index_of(varied_records(50, 13));
    const bytes field = encode(i);
    vuro_index_end(i, nullptr);

    vuro_stream strm = VURO_STREAM_INIT;
    vuro_index *out = nullptr;
    ASSERT_EQ(vuro_index_decoder(&strm, &out, UINT64_MAX), VURO_OK);
    strm.next_in = field.data();
    strm.avail_in = field.size() / 2;
    // VURO_OK means that the decoder used up its input and wants more, so a partly built Index
    // exists at this point.
    ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    // Initialises the same stream without vuro_end in between; the new decoder must start again
    // from the first byte of the field.
    ASSERT_EQ(vuro_index_decoder(&strm, &out, UINT64_MAX), VURO_OK);
    strm.next_in = field.data();
    strm.avail_in = field.size();
    ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_STREAM_END);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(vuro_index_block_count(out), 50u);
    vuro_index_end(out, nullptr);

    ASSERT_EQ(vuro_index_decoder(&strm, &out, UINT64_MAX), VURO_OK);
    strm.next_in = field.data();
    strm.avail_in = 10;
    ASSERT_EQ(vuro_code(&strm, VURO_RUN), VURO_OK);
    vuro_end(&strm);
    // The slot is filled only when the field is complete, so a decoder ended early leaves it null
    // and the caller has nothing to free.
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(vuro_index_decoder(&strm, nullptr, UINT64_MAX), VURO_PROG_ERROR);
}

// The coders inside the library drive the nodes directly, without the handle's end-of-stream
// guard: a call after the end writes or consumes nothing and leaves the decoded Index with its
// new owner.
TEST(IndexCoders, NodesCalledAfterTheEndDoNothing) {
    vuro_index *i = index_of(varied_records(3, 21));
    const bytes field = encode(i);
    bytes followed = field;
    followed.push_back(0xAA);

    coder_node enc = CODER_NODE_INIT;
    ASSERT_EQ(index_encoder_init(&enc, nullptr, i), VURO_OK);
    // Four spare bytes after the field give the second call room to write, so that an unchanged
    // position means something.
    bytes out(field.size() + 4, 0x55);
    size_t out_pos = 0;
    ASSERT_EQ(enc.code(enc.coder, nullptr, nullptr, nullptr, 0, out.data(), &out_pos, out.size(),
                       VURO_RUN),
              VURO_STREAM_END);
    EXPECT_EQ(enc.code(enc.coder, nullptr, nullptr, nullptr, 0, out.data(), &out_pos, out.size(),
                       VURO_RUN),
              VURO_STREAM_END);
    EXPECT_EQ(out_pos, field.size());
    EXPECT_EQ(bytes(out.begin(), out.begin() + field.size()), field);
    node_end(&enc, nullptr);

    coder_node dec = CODER_NODE_INIT;
    vuro_index *decoded = nullptr;
    ASSERT_EQ(index_decoder_init(&dec, nullptr, &decoded, UINT64_MAX, VURO_BACKWARD_SIZE_MAX),
              VURO_OK);
    size_t in_pos = 0;
    // The first call is shown only the field itself; the second one also sees the 0xAA after it
    // and must leave it unread.
    ASSERT_EQ(dec.code(dec.coder, nullptr, followed.data(), &in_pos, field.size(), nullptr, nullptr,
                       0, VURO_RUN),
              VURO_STREAM_END);
    EXPECT_EQ(dec.code(dec.coder, nullptr, followed.data(), &in_pos, followed.size(), nullptr,
                       nullptr, 0, VURO_RUN),
              VURO_STREAM_END);
    EXPECT_EQ(in_pos, field.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(same(records_of(decoded), records_of(i)));
    // The node goes first and the Index after it: if the node still held the Index, it would be
    // freed twice here.
    node_end(&dec, nullptr);
    vuro_index_end(decoded, nullptr);
    vuro_index_end(i, nullptr);
}

TEST(IndexHash, AcceptsMatchingFieldInAnyChunks) {
    const std::vector<record> list = varied_records(100, 17);
    vuro_index *i = index_of(list);
    const bytes field = encode(i);
    vuro_index_end(i, nullptr);

    // Starts as null, so the first init allocates the verifier and the later rounds reuse it.
    vuro_index_hash *h = nullptr;
    for (size_t chunk : {size_t(1), size_t(5), field.size()}) {
        // Reusing one verifier also checks that init resets everything.
        h = vuro_index_hash_init(h, nullptr);
        ASSERT_NE(h, nullptr);
        for (const record &r : list)
            ASSERT_EQ(vuro_index_hash_append(h, r.unpadded, r.uncompressed), VURO_OK);
        EXPECT_EQ(vuro_index_hash_size(h), field.size());
        size_t pos = 0;
        vuro_ret ret = VURO_OK;
        // The verifier takes a growing end position instead of separate pieces. With chunk 5 the
        // end is 5, then 10, and so on, capped at the field size.
        while (ret == VURO_OK)
            ret =
                vuro_index_hash_decode(h, field.data(), &pos, std::min(field.size(), pos + chunk));
        EXPECT_EQ(ret, VURO_STREAM_END) << chunk;
        EXPECT_EQ(pos, field.size());
        // Called again with the bytes that follow the field (the Stream Footer in a file), the
        // verifier only reports the end again and leaves them alone.
        bytes followed = field;
        followed.push_back(0xAA);
        EXPECT_EQ(vuro_index_hash_decode(h, followed.data(), &pos, followed.size()),
                  VURO_STREAM_END);
        EXPECT_EQ(pos, field.size());
    }
    size_t pos = 0;
    // With position and size both 0 there is no input at all, which is reported as VURO_BUF_ERROR
    // even by a verifier that has already finished.
    EXPECT_EQ(vuro_index_hash_decode(h, field.data(), &pos, 0), VURO_BUF_ERROR);
    vuro_index_hash_end(h, nullptr);
}

TEST(IndexHash, RejectsMismatches) {
    const std::vector<record> blocks = {{100, 1000}, {200, 2000}, {300, 3000}};
    struct row {
        const char *what;
        std::vector<record> field_records;
    };
    // Several rows keep the totals equal. Swapping the first two records changes no sum, and
    // moving 1000 and 2000 between them still gives 6000 bytes, so the verifier must also notice
    // which sizes belong together and in what order.
    const row rows[] = {
        {"same sizes in another order", {{200, 2000}, {100, 1000}, {300, 3000}}},
        {"one record more", {{100, 1000}, {200, 2000}, {300, 3000}, {5, 0}}},
        {"one record less", {{100, 1000}, {200, 2000}}},
        {"sizes moved between records with equal sums", {{100, 2000}, {200, 1000}, {300, 3000}}},
        {"different Unpadded Size, same Total Size", {{101, 1000}, {200, 2000}, {300, 3000}}},
        {"different Uncompressed Size", {{100, 1000}, {200, 2000}, {300, 3001}}},
    };
    for (const row &r : rows) {
        vuro_index *i = index_of(r.field_records);
        const bytes field = encode(i);
        vuro_index_end(i, nullptr);
        vuro_index_hash *h = vuro_index_hash_init(nullptr, nullptr);
        // The verifier is told about the real Blocks, while the field under test was encoded from
        // the altered list.
        for (const record &b : blocks)
            ASSERT_EQ(vuro_index_hash_append(h, b.unpadded, b.uncompressed), VURO_OK);
        size_t pos = 0;
        EXPECT_EQ(vuro_index_hash_decode(h, field.data(), &pos, field.size()), VURO_DATA_ERROR)
            << r.what;
        vuro_index_hash_end(h, nullptr);
    }
}

TEST(IndexHash, AppendArgumentsAndOrder) {
    vuro_index_hash *h = vuro_index_hash_init(nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // Sizes out of range are caller's mistakes: 4 is one below the smallest Unpadded Size, and the
    // next two calls go one above each maximum.
    EXPECT_EQ(vuro_index_hash_append(h, 4, 0), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_hash_append(h, VURO_UNPADDED_SIZE_MAX + 1, 0), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_hash_append(h, 5, VURO_VLI_MAX + 1), VURO_PROG_ERROR);
    EXPECT_EQ(vuro_index_hash_append(nullptr, 5, 0), VURO_PROG_ERROR);
    // Eight bytes is the size of the field for an empty Index.
    EXPECT_EQ(vuro_index_hash_size(h), 8u) << "rejected Blocks are not counted";
    ASSERT_EQ(vuro_index_hash_append(h, 5, VURO_VLI_MAX), VURO_OK);
    // Both arguments are valid by themselves; it is the sum of the uncompressed sizes that passes
    // the maximum, hence a data error.
    EXPECT_EQ(vuro_index_hash_append(h, 5, 1), VURO_DATA_ERROR);

    // Starts from zero again, because the total is still at its maximum from the append above.
    h = vuro_index_hash_init(h, nullptr);
    // Twice 2^62 is 2^63, one more than the largest integer the format can store.
    ASSERT_EQ(vuro_index_hash_append(h, VURO_VLI_C(1) << 62, 0), VURO_OK);
    EXPECT_EQ(vuro_index_hash_append(h, VURO_VLI_C(1) << 62, 0), VURO_DATA_ERROR)
        << "the Stream would exceed VURO_VLI_MAX";

    h = vuro_index_hash_init(h, nullptr);
    const uint8_t first = 0x00;
    size_t pos = 0;
    // One byte, the indicator, is enough to begin decoding. VURO_OK means that more input is
    // expected.
    ASSERT_EQ(vuro_index_hash_decode(h, &first, &pos, 1), VURO_OK);
    EXPECT_EQ(vuro_index_hash_append(h, 5, 0), VURO_PROG_ERROR) << "decoding has begun";
    vuro_index_hash_end(h, nullptr);
}

} // namespace
