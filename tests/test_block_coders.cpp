// .xz Block coders: the streaming encoder and decoder, the one-call functions with their stored
// fall-back, the buffer bound, and the decoder's refusal of damaged Blocks.
#include "test_support.h"
#include "vuro.h"
#include "xz/block_coders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using vuro_test::bytes;
using vuro_test::lzma2_chain;
using vuro_test::random_bytes;

// The generator is seeded with a constant and std::mt19937 has a fixed sequence, so every run gets
// the same bytes, and a shorter text is a prefix of a longer one. Six words in random order repeat
// enough for LZMA2 to shrink them well, which the size limit in CompressibleDataShrinksAndDecodes
// relies on.
bytes text_data(size_t size) {
    bytes data(size);
    const char *words[] = {"block ", "coder ", "check ", "padding ", "lzma2 ", "stored "};
    std::mt19937 rng(7);
    size_t pos = 0;
    while (pos < size) {
        const char *w = words[rng() % 6];
        // The size test sits in the inner loop as well, so the last word is cut off where the
        // buffer ends and the result has exactly the requested length.
        for (size_t i = 0; w[i] != '\0' && pos < size; ++i)
            data[pos++] = static_cast<uint8_t>(w[i]);
    }
    return data;
}

// Zeroing gives version 0, ignore_check off and no header size; tests that need something else set
// it afterwards. The filter array is only pointed to, so the caller keeps it alive for as long as
// the block is used.
vuro_block make_block(vuro_check check, vuro_filter *filters) {
    vuro_block block;
    std::memset(&block, 0, sizeof(block));
    block.check = check;
    block.filters = filters;
    return block;
}

// Reads the Block Header at the start of data into block (filters into the given array) and
// returns the header size.
size_t decode_header(const bytes &data, vuro_block *block, vuro_filter *filters, vuro_check check) {
    // This wipes every field, including ignore_check, so a caller that wants a non-default setting
    // has to apply it after this call.
    std::memset(block, 0, sizeof(*block));
    block->version = 1;
    block->check = check;
    block->filters = filters;
    // The first byte stores the header size in units of four bytes, less one: 0x02 means (2 + 1) *
    // 4 = 12. The header decoder needs the size in the block before it runs.
    block->header_size = vuro_block_header_size_decode(data[0]);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(vuro_block_header_decode(block, nullptr, data.data()), VURO_OK);
    return block->header_size;
}

// Decodes the Block in data (header included) in one call; returns the result.
vuro_ret decode_block(const bytes &data, vuro_check check, bytes *out, bool ignore_check = false,
                      size_t out_size = 0) {
    // The block points at the local filters array, so neither may outlive this function. Besides
    // the result, the helper checks the position contract: success must consume data to its last
    // byte, so data has to hold exactly one Block, and failure must leave both positions where
    // they started.
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    const size_t header_size = decode_header(data, &block, filters, check);
    // Set after decode_header, which zeroes the whole block.
    block.ignore_check = ignore_check;
    // An out_size of 0 selects 1 MiB, more than any input in these tests, so running out of output
    // space can't hide another error. Callers testing a short buffer pass its size.
    out->assign(out_size != 0 ? out_size : 1 << 20, 0);
    size_t in_pos = header_size;
    size_t out_pos = 0;
    const vuro_ret ret = vuro_block_buffer_decode(&block, nullptr, data.data(), &in_pos,
                                                  data.size(), out->data(), &out_pos, out->size());
    // Decoding the header allocated the filter options. They are released here, before the result
    // is looked at, so success and failure both free them.
    vuro_filters_free(filters, nullptr);
    if (ret == VURO_OK) {
        EXPECT_EQ(in_pos, data.size());
        // Only a successful decode trims the vector to the decoded length; after a failure it
        // keeps its full allocated size.
        out->resize(out_pos);
    } else {
        EXPECT_EQ(in_pos, header_size);
        EXPECT_EQ(out_pos, 0u);
    }
    return ret;
}

// The bound is the stored form of the data, 3 bytes per chunk of up to 65536 bytes plus one end
// byte, rounded up to a multiple of 4, plus a constant 92 bytes for the rest of the Block. For
// 65537 bytes that is 65537 + 6 + 1 = 65544, and 65544 + 92 = 65636. A result of 0 means that no
// bound can be given, as the stored form would exceed the largest compressed size.
TEST(BlockBufferBound, FollowsTheStoredChunkRule) {
    const struct {
        uint64_t n;
        uint64_t bound;
    } cases[] = {
        {0, 96},        // the LZMA2 end byte alone
        {1, 100},       // one chunk header, one byte, the end byte: 5, rounded up to 8
        {65536, 65632}, // still one chunk
        {65537, 65636}, // two chunks
        {COMPRESSED_SIZE_MAX, 0},
        {COMPRESSED_SIZE_MAX + 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(block_buffer_bound_wide(c.n), c.bound);
        EXPECT_EQ(vuro_block_buffer_bound(static_cast<size_t>(c.n)), c.bound);
    }
    EXPECT_EQ(vuro_block_buffer_bound(0), 96u);
    EXPECT_EQ(vuro_block_buffer_bound(65536), 65632u);
}

// A null input pointer is allowed here because the size is 0.
TEST(BlockUncompEncode, EmptyInputIsOneEndByte) {
    vuro_block block = make_block(VURO_CHECK_NONE, nullptr);
    uint8_t out[64];
    size_t out_pos = 0;
    ASSERT_EQ(vuro_block_uncomp_encode(&block, nullptr, 0, out, &out_pos, sizeof(out)), VURO_OK);
    // 12 bytes of header, the end byte and three padding bytes; check none adds nothing.
    ASSERT_EQ(out_pos, 16u);
    // Header: size byte, flags (both sizes, one filter), Compressed Size 1, Uncompressed Size 0,
    // Filter Flags of LZMA2 with the smallest dictionary, one padding byte, CRC32.
    const uint8_t header[8] = {0x02, 0xC0, 0x01, 0x00, 0x21, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(out, header, 8), 0);
    const uint32_t crc = vuro_crc32(out, 8, 0);
    // The CRC32 is stored with its lowest byte first and covers the 8 header bytes before it. The
    // top byte is cast to uint32_t before the shift, since a value of 0x80 or more shifted by 24
    // would not fit in an int.
    EXPECT_EQ(out[8] | out[9] << 8 | out[10] << 16 | uint32_t(out[11]) << 24, crc);
    const uint8_t body[4] = {0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(out + 12, body, 4), 0);
    EXPECT_EQ(block.compressed_size, 1u);
    EXPECT_EQ(block.uncompressed_size, 0u);
    // The header names LZMA2 although the caller gave no chain, and the caller's null pointer must
    // still be there afterwards.
    EXPECT_EQ(block.filters, nullptr);
}

// 70000 bytes become a full chunk of 65536 and a second one of 4464. Each chunk has a control byte
// and a big-endian size less one: 65535 is 0xFFFF and 4463 is 0x116F. Control byte 0x01 resets the
// dictionary, as the first chunk must, and 0x02 carries on without a reset.
TEST(BlockUncompEncode, LongInputIsCutIntoStoredChunks) {
    const bytes input = text_data(70000);
    vuro_block block = make_block(VURO_CHECK_CRC32, nullptr);
    bytes out(vuro_block_buffer_bound(input.size()));
    size_t out_pos = 0;
    ASSERT_EQ(vuro_block_uncomp_encode(&block, input.data(), input.size(), out.data(), &out_pos,
                                       out.size()),
              VURO_OK);
    const size_t h = block.header_size;
    EXPECT_EQ(block.compressed_size, 70000u + 3 + 3 + 1);
    const uint8_t first[3] = {0x01, 0xFF, 0xFF};
    const uint8_t second[3] = {0x02, 0x11, 0x6F};
    EXPECT_EQ(std::memcmp(&out[h], first, 3), 0);
    EXPECT_EQ(std::memcmp(&out[h + 3], input.data(), 65536), 0);
    EXPECT_EQ(std::memcmp(&out[h + 3 + 65536], second, 3), 0);
    // The end byte follows both 3-byte chunk headers and all the data, hence the offset of 6 +
    // 70000 from the end of the Block Header.
    EXPECT_EQ(out[h + 6 + 70000], 0x00);
    // 70007 bytes of data need one padding byte before the 4-byte check.
    EXPECT_EQ(out_pos, h + 70008 + 4);
    // raw_check holds the check in the byte order of the file, so it can be compared directly with
    // the last bytes written.
    EXPECT_EQ(std::memcmp(&out[out_pos - 4], block.raw_check, 4), 0);
    EXPECT_EQ(block.raw_check[0] | block.raw_check[1] << 8 | block.raw_check[2] << 16 |
                  uint32_t(block.raw_check[3]) << 24,
              vuro_crc32(input.data(), input.size(), 0));

    // The encoder side doesn't need LZMA2 decoding, so a build without that decoder still runs
    // everything above and ends the test here.
    if (!vuro_filter_decoder_is_supported(VURO_FILTER_LZMA2)) return;
    out.resize(out_pos);
    bytes decoded;
    ASSERT_EQ(decode_block(out, VURO_CHECK_CRC32, &decoded), VURO_OK);
    EXPECT_EQ(decoded, input);
}

// The sizes cover a single byte, a partial chunk, exactly one full chunk, and three chunks. For
// 140000 bytes the chunks hold 65536, 65536 and 8928, so the stored size is 140000 + 3 * 3 + 1 =
// 140010.
TEST(BlockBufferEncode, IncompressibleDataFallsBackToStoredChunks) {
    lzma2_chain chain(6);
    for (size_t size : {size_t(1), size_t(1000), size_t(65536), size_t(140000)}) {
        SCOPED_TRACE(size);
        const bytes input = random_bytes(size, 1);
        vuro_block block = make_block(VURO_CHECK_CRC64, chain.filters);
        bytes out(vuro_block_buffer_bound(size));
        size_t out_pos = 0;
        ASSERT_EQ(vuro_block_buffer_encode(&block, nullptr, input.data(), size, out.data(),
                                           &out_pos, out.size()),
                  VURO_OK);
        // Equality with the stored size shows that random data costs no more than the chunk
        // headers and the end byte.
        EXPECT_EQ(block.compressed_size, block_stored_size(size));
        EXPECT_EQ(out_pos, vuro_block_total_size(&block));
        EXPECT_LE(out_pos, out.size());
        // The caller's chain is left in place.
        EXPECT_EQ(block.filters, chain.filters);

        out.resize(out_pos);
        bytes decoded;
        ASSERT_EQ(decode_block(out, VURO_CHECK_CRC64, &decoded), VURO_OK);
        EXPECT_EQ(decoded, input);
    }
}

TEST(BlockBufferEncode, CompressibleDataShrinksAndDecodes) {
    lzma2_chain chain(1);
    const bytes input = text_data(200000);
    for (vuro_check check :
         {VURO_CHECK_NONE, VURO_CHECK_CRC32, VURO_CHECK_CRC64, VURO_CHECK_SHA256}) {
        SCOPED_TRACE(check);
        vuro_block block = make_block(check, chain.filters);
        bytes out(vuro_block_buffer_bound(input.size()));
        size_t out_pos = 0;
        ASSERT_EQ(vuro_block_buffer_encode(&block, nullptr, input.data(), input.size(), out.data(),
                                           &out_pos, out.size()),
                  VURO_OK);
        // Stored chunks would take more than 200000 bytes, so staying under 50000 proves that the
        // data really went through the compressor and not through the fall-back.
        EXPECT_LT(block.compressed_size, input.size() / 4);
        EXPECT_EQ(out_pos, vuro_block_total_size(&block));
        out.resize(out_pos);
        bytes decoded;
        ASSERT_EQ(decode_block(out, check, &decoded), VURO_OK);
        EXPECT_EQ(decoded, input);
    }
}

// Each row breaks one thing. Check 16 lies above the highest id the format has, 15, and is a
// programming error, while 2 is a valid id whose check can't be computed here. With 32 bytes of
// output the SHA-256 value alone would fill the buffer; with 40 bytes a CRC32 fits but the whole
// Block doesn't.
TEST(BlockBufferEncode, RefusesBadArgumentsAndSmallOutput) {
    lzma2_chain chain(1);
    const bytes input = text_data(100);
    uint8_t out[512];
    const struct {
        uint32_t version;
        uint32_t check;
        bool null_filters;
        size_t out_size;
        vuro_ret expected;
    } cases[] = {
        {2, VURO_CHECK_CRC32, false, sizeof(out), VURO_OPTIONS_ERROR},
        {0, 16, false, sizeof(out), VURO_PROG_ERROR},
        {0, VURO_CHECK_CRC32, true, sizeof(out), VURO_PROG_ERROR},
        {0, 2, false, sizeof(out), VURO_UNSUPPORTED_CHECK},
        {0, VURO_CHECK_SHA256, false, 32, VURO_BUF_ERROR},
        {0, VURO_CHECK_CRC32, false, 40, VURO_BUF_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out_size);
        vuro_block block =
            make_block(static_cast<vuro_check>(c.check), c.null_filters ? nullptr : chain.filters);
        block.version = c.version;
        size_t out_pos = 0;
        EXPECT_EQ(vuro_block_buffer_encode(&block, nullptr, input.data(), input.size(), out,
                                           &out_pos, c.out_size),
                  c.expected);
        // A refused call must not move the output position, whatever the reason for the refusal.
        EXPECT_EQ(out_pos, 0u);
    }
    vuro_block block = make_block(VURO_CHECK_CRC32, chain.filters);
    // The position 10 already lies past the output size of 9, which is a misuse of the arguments
    // and not a full buffer, so the result is VURO_PROG_ERROR instead of VURO_BUF_ERROR.
    size_t out_pos = 10;
    EXPECT_EQ(
        vuro_block_buffer_encode(&block, nullptr, input.data(), input.size(), out, &out_pos, 9),
        VURO_PROG_ERROR);
    // With 512 bytes of output the position 10 is valid, which leaves the null input with a size
    // of 5 as the thing to refuse.
    EXPECT_EQ(vuro_block_uncomp_encode(&block, nullptr, 5, out, &out_pos, sizeof(out)),
              VURO_PROG_ERROR);
}

// Streams data through a Block coder in small steps of input and output.
vuro_ret run_stepwise(vuro_stream *strm, const bytes &in, bytes *out, size_t step,
                      vuro_action last_action = VURO_FINISH) {
    // The loop returns the first result other than VURO_OK, so callers see VURO_STREAM_END as well
    // as errors. It doesn't call vuro_end: the stream stays open, and a caller may go on with it
    // after a flush. The output vector is cleared on entry, so a second run needs its own.
    out->clear();
    size_t in_pos = 0;
    uint8_t buf[4096];
    while (true) {
        const size_t in_chunk = std::min(step, in.size() - in_pos);
        strm->next_in = in.data() + in_pos;
        strm->avail_in = in_chunk;
        strm->next_out = buf;
        strm->avail_out = std::min(step, sizeof(buf));
        // The last action is given as soon as the chunk reaches the end of the input, and on every
        // later call too. If the coder leaves some of that chunk unread, the next chunk is again
        // the whole remainder, so the action never falls back to VURO_RUN. An empty input starts
        // with it at once.
        const vuro_action action = in_pos + in_chunk == in.size() ? last_action : VURO_RUN;
        const vuro_ret ret = vuro_code(strm, action);
        // avail_in now holds what the coder left unread; only the consumed part counts, and the
        // rest is offered again in the next round.
        in_pos += in_chunk - strm->avail_in;
        out->insert(out->end(), buf, strm->next_out);
        if (ret != VURO_OK) return ret;
    }
}

// The Block Header a streaming encoder goes behind: no sizes, since they are not known yet.
bytes streaming_header(vuro_block *block) {
    block->compressed_size = VURO_VLI_UNKNOWN;
    block->uncompressed_size = VURO_VLI_UNKNOWN;
    // This call fills in header_size, which sets the length of the vector below and has to be
    // known before the header is encoded.
    EXPECT_EQ(vuro_block_header_size(block), VURO_OK);
    bytes header(block->header_size);
    EXPECT_EQ(vuro_block_header_encode(block, header.data()), VURO_OK);
    return header;
}

// A step of 1 makes the coders stop and resume between any two bytes, including inside the padding
// and the check; 7 doesn't line up with the 4-byte alignment, and 4096 uses the whole buffer of
// run_stepwise.
TEST(BlockStreamingCoders, RoundTripInSmallSteps) {
    lzma2_chain chain(0);
    const bytes input = text_data(30000);
    for (vuro_check check : {VURO_CHECK_NONE, VURO_CHECK_CRC32, VURO_CHECK_SHA256}) {
        for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
            SCOPED_TRACE(testing::Message() << "check " << check << " step " << step);
            vuro_block block = make_block(check, chain.filters);
            bytes encoded = streaming_header(&block);

            vuro_stream strm = VURO_STREAM_INIT;
            // The encoder writes only what follows the Block Header: data, padding and check. It
            // keeps using the caller's block, filling in the sizes and raw_check at the end, so
            // the block has to live until then.
            ASSERT_EQ(vuro_block_encoder(&strm, &block), VURO_OK);
            bytes body;
            ASSERT_EQ(run_stepwise(&strm, input, &body, step), VURO_STREAM_END);
            vuro_end(&strm);
            EXPECT_EQ(block.uncompressed_size, input.size());
            EXPECT_EQ(body.size(), vuro_block_total_size(&block) - block.header_size);
            // For check none the check size is 0, so this compares no bytes and passes.
            EXPECT_EQ(std::memcmp(body.data() + body.size() - vuro_check_size(check),
                                  block.raw_check, vuro_check_size(check)),
                      0);
            encoded.insert(encoded.end(), body.begin(), body.end());

            vuro_block dblock;
            vuro_filter filters[VURO_FILTERS_MAX + 1];
            decode_header(encoded, &dblock, filters, check);
            ASSERT_EQ(vuro_block_decoder(&strm, &dblock), VURO_OK);
            // The filter options are freed as soon as the decoder is set up, before any data is
            // decoded, so the decoder must not depend on them after its initialisation.
            vuro_filters_free(filters, nullptr);
            // Like the encoder, the decoder starts right behind the Block Header, which
            // decode_header has already read.
            const bytes rest(encoded.begin() + dblock.header_size, encoded.end());
            bytes decoded;
            ASSERT_EQ(run_stepwise(&strm, rest, &decoded, step), VURO_STREAM_END);
            vuro_end(&strm);
            EXPECT_EQ(decoded, input);
            // The header carried no sizes, so these values come from the decoder's own counting.
            EXPECT_EQ(dblock.compressed_size, block.compressed_size);
            EXPECT_EQ(dblock.uncompressed_size, input.size());
            EXPECT_EQ(std::memcmp(dblock.raw_check, block.raw_check, vuro_check_size(check)), 0);
        }
    }
}

// Text followed by random bytes puts compressible and incompressible data into one Block, with the
// flush between them.
TEST(BlockStreamingCoders, SyncFlushKeepsTheBlockOpen) {
    lzma2_chain chain(1);
    const bytes first = text_data(5000);
    const bytes second = random_bytes(3000, 1);
    vuro_block block = make_block(VURO_CHECK_CRC64, chain.filters);
    bytes encoded = streaming_header(&block);

    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_block_encoder(&strm, &block), VURO_OK);
    // A Block encoder can't do a full flush. The refusal must leave the stream usable, since the
    // same one encodes the data below.
    EXPECT_EQ(vuro_code(&strm, VURO_FULL_FLUSH), VURO_PROG_ERROR);
    bytes body;
    // A completed flush also reports VURO_STREAM_END, so that result alone doesn't mean the Block
    // is finished. The next run continues on the same stream, and its default action, VURO_FINISH,
    // closes the Block.
    ASSERT_EQ(run_stepwise(&strm, first, &body, 1000, VURO_SYNC_FLUSH), VURO_STREAM_END);
    // Everything so far is decodable from what came out, and the Block is not finished.
    EXPECT_EQ(block.uncompressed_size, VURO_VLI_UNKNOWN);
    bytes tail;
    ASSERT_EQ(run_stepwise(&strm, second, &tail, 1000), VURO_STREAM_END);
    vuro_end(&strm);
    // The count covers both runs, since the flush didn't start a new Block.
    EXPECT_EQ(block.uncompressed_size, first.size() + second.size());
    encoded.insert(encoded.end(), body.begin(), body.end());
    encoded.insert(encoded.end(), tail.begin(), tail.end());

    bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    bytes decoded;
    ASSERT_EQ(decode_block(encoded, VURO_CHECK_CRC64, &decoded), VURO_OK);
    EXPECT_EQ(decoded, expected);
}

TEST(BlockStreamingCoders, InitRefusals) {
    lzma2_chain chain(1);
    const struct {
        uint32_t version;
        uint32_t check;
        vuro_ret expected;
    } cases[] = {
        {2, VURO_CHECK_CRC32, VURO_OPTIONS_ERROR},
        {0, 16, VURO_PROG_ERROR},
        {0, 3, VURO_UNSUPPORTED_CHECK},
    };
    for (const auto &c : cases) {
        vuro_block block = make_block(static_cast<vuro_check>(c.check), chain.filters);
        block.version = c.version;
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_block_encoder(&strm, &block), c.expected);
        // A failed initialisation must leave nothing allocated in the stream, which is why these
        // cases need no vuro_end.
        EXPECT_EQ(strm.internal, nullptr);
    }
    vuro_stream strm = VURO_STREAM_INIT;
    EXPECT_EQ(vuro_block_encoder(&strm, nullptr), VURO_PROG_ERROR);
    // The decoder needs a valid header size.
    vuro_block block = make_block(VURO_CHECK_CRC32, chain.filters);
    block.compressed_size = VURO_VLI_UNKNOWN;
    block.uncompressed_size = VURO_VLI_UNKNOWN;
    // A Block Header is a multiple of four bytes long and at least 8, so 6 is impossible.
    block.header_size = 6;
    EXPECT_EQ(vuro_block_decoder(&strm, &block), VURO_PROG_ERROR);
    EXPECT_EQ(strm.internal, nullptr);
}

// A stored Block of the given data with check none, plus check bytes appended by hand so that
// any check id can be tried.
bytes stored_block(const bytes &input, vuro_check header_check, size_t extra_check_bytes) {
    // The Block Header doesn't record the check type, so the same bytes can be decoded under any
    // check id. With check none the encoder ends after the padding, and the appended bytes stand
    // exactly where a check value would be. Four extra bytes are C0 C1 C2 C3.
    vuro_block block = make_block(header_check, nullptr);
    bytes out(vuro_block_buffer_bound(input.size()) + 64);
    size_t out_pos = 0;
    EXPECT_EQ(vuro_block_uncomp_encode(&block, input.data(), input.size(), out.data(), &out_pos,
                                       out.size()),
              VURO_OK);
    out.resize(out_pos);
    for (size_t i = 0; i < extra_check_bytes; ++i)
        out.push_back(static_cast<uint8_t>(0xC0 + i));
    return out;
}

TEST(BlockDecoder, ReservedCheckIsSkippedAndIgnoreCheckSkipsVerification) {
    const bytes input = text_data(1000);
    // Check id 2 (4 bytes, not computable here): read and skipped.
    bytes decoded;
    EXPECT_EQ(
        decode_block(stored_block(input, VURO_CHECK_NONE, 4), static_cast<vuro_check>(2), &decoded),
        VURO_OK);
    EXPECT_EQ(decoded, input);

    // A CRC32 Block with a wrong check value: refused, unless the check is ignored.
    bytes bad = stored_block(input, VURO_CHECK_NONE, 4);
    EXPECT_EQ(decode_block(bad, VURO_CHECK_CRC32, &decoded), VURO_DATA_ERROR);
    // decode_block also expects the input to be used up, so an ignored check must still be read
    // past and not left behind.
    EXPECT_EQ(decode_block(bad, VURO_CHECK_CRC32, &decoded, true), VURO_OK);
    EXPECT_EQ(decoded, input);
}

// Rewrites the header of a stored Block with other declared sizes.
bytes with_declared_sizes(const bytes &stored, vuro_vli compressed, vuro_vli uncompressed) {
    // Only the header is replaced; the chunks and padding are copied unchanged, so the declared
    // sizes are the only thing that can disagree. The old header length is saved first because
    // header_size is recomputed. Declaring 1005 and 1001 takes two bytes each and gives 13 bytes,
    // padded to 16, while two unknown sizes give 9, padded to 12.
    vuro_block block;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    const size_t old_header = decode_header(stored, &block, filters, VURO_CHECK_NONE);
    block.version = 0;
    block.compressed_size = compressed;
    block.uncompressed_size = uncompressed;
    EXPECT_EQ(vuro_block_header_size(&block), VURO_OK);
    bytes out(block.header_size);
    EXPECT_EQ(vuro_block_header_encode(&block, out.data()), VURO_OK);
    // The filters may be freed only after the new header is encoded, since its filter flags are
    // made from them.
    vuro_filters_free(filters, nullptr);
    out.insert(out.end(), stored.begin() + old_header, stored.end());
    return out;
}

TEST(BlockDecoder, RefusesDamagedBlocks) {
    const bytes input = text_data(1001); // 1001 + 3 + 1 = 1005: three padding bytes
    const bytes good = stored_block(input, VURO_CHECK_NONE, 0);
    bytes decoded;
    ASSERT_EQ(decode_block(good, VURO_CHECK_NONE, &decoded), VURO_OK);
    // The 1001 data bytes, one 3-byte chunk header and the end byte.
    const vuro_vli csize = 1005;

    // Declared sizes that disagree with the data.
    EXPECT_EQ(decode_block(with_declared_sizes(good, csize, 1000), VURO_CHECK_NONE, &decoded),
              VURO_DATA_ERROR);
    EXPECT_EQ(decode_block(with_declared_sizes(good, csize, 1002), VURO_CHECK_NONE, &decoded),
              VURO_DATA_ERROR);
    // One byte less than the real size leaves the end byte outside the declared data. The
    // uncompressed size is left unknown so that the refusal can come from the compressed size
    // alone.
    EXPECT_EQ(decode_block(with_declared_sizes(good, csize - 1, VURO_VLI_UNKNOWN), VURO_CHECK_NONE,
                           &decoded),
              VURO_DATA_ERROR);
    EXPECT_EQ(
        decode_block(with_declared_sizes(good, VURO_VLI_UNKNOWN, 1000), VURO_CHECK_NONE, &decoded),
        VURO_DATA_ERROR);
    // The counterpart to the cases above: a rewritten header that declares nothing wrong is
    // accepted, so those refusals are due to the sizes and not to the rewriting.
    EXPECT_EQ(decode_block(with_declared_sizes(good, VURO_VLI_UNKNOWN, VURO_VLI_UNKNOWN),
                           VURO_CHECK_NONE, &decoded),
              VURO_OK);

    // Every non-zero value in any padding byte.
    for (size_t k = 1; k <= 3; ++k) {
        // With check none the padding is the very end of the Block, so counting back 1 to 3 bytes
        // reaches each padding byte. A fresh copy keeps the damage to one byte at a time.
        bytes bad = good;
        bad[bad.size() - k] = 0x01;
        EXPECT_EQ(decode_block(bad, VURO_CHECK_NONE, &decoded), VURO_DATA_ERROR);
    }
}

TEST(BlockBufferDecode, ShortOutputAndTruncatedInput) {
    lzma2_chain chain(1);
    const bytes input = text_data(20000);
    vuro_block block = make_block(VURO_CHECK_CRC32, chain.filters);
    bytes encoded(vuro_block_buffer_bound(input.size()));
    size_t out_pos = 0;
    ASSERT_EQ(vuro_block_buffer_encode(&block, nullptr, input.data(), input.size(), encoded.data(),
                                       &out_pos, encoded.size()),
              VURO_OK);
    encoded.resize(out_pos);

    bytes decoded;
    EXPECT_EQ(decode_block(encoded, VURO_CHECK_CRC32, &decoded, false, input.size() - 1),
              VURO_BUF_ERROR);
    // A buffer of exactly the right size must be enough: with the output already full, the decoder
    // still has to read the end byte, the padding and the check.
    EXPECT_EQ(decode_block(encoded, VURO_CHECK_CRC32, &decoded, false, input.size()), VURO_OK);
    EXPECT_EQ(decoded, input);

    // Every truncation after the header is refused as damage.
    vuro_block hblock;
    vuro_filter filters[VURO_FILTERS_MAX + 1];
    const size_t header_size = decode_header(encoded, &hblock, filters, VURO_CHECK_CRC32);
    vuro_filters_free(filters, nullptr);
    // Cuts start right behind the header because decode_header needs it whole. They move byte by
    // byte through the next 40 bytes, and also once a cut lands within 40 bytes of the end;
    // elsewhere they jump by 97 to limit the number of decodes.
    for (size_t cut = header_size; cut < encoded.size();
         cut += (cut < header_size + 40 || cut + 40 > encoded.size()) ? 1 : 97) {
        bytes truncated(encoded.begin(), encoded.begin() + cut);
        SCOPED_TRACE(cut);
        // The output has 1 MiB of room, so the missing input is the only obstacle, and it must be
        // reported as damage and not as VURO_BUF_ERROR.
        EXPECT_EQ(decode_block(truncated, VURO_CHECK_CRC32, &decoded), VURO_DATA_ERROR);
    }

    size_t in_pos = 0;
    size_t pos = 0;
    // Position 0 of 5 says that input is waiting, which a null pointer can't supply. The call
    // below passes real input but no position to update.
    EXPECT_EQ(vuro_block_buffer_decode(&hblock, nullptr, nullptr, &in_pos, 5, decoded.data(), &pos,
                                       decoded.size()),
              VURO_PROG_ERROR);
    EXPECT_EQ(vuro_block_buffer_decode(&hblock, nullptr, encoded.data(), nullptr, encoded.size(),
                                       decoded.data(), &pos, decoded.size()),
              VURO_PROG_ERROR);
}

} // namespace
