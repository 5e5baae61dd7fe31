// The LZMA2 encoder: chunk structure (sizes, control bytes, stored chunks for incompressible
// data), round trips, sync flushes, preset dictionaries, lc/lp/pb changes between chunks,
// independence of buffer splits and the memory estimate.
#include "core/filter_coders.h"
#include "test_support.h"
#include "vuro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace vuro_test;

// The options these tests start from: hc4 for the fast mode, bt4 for the normal one.
vuro_options_lzma make_options(vuro_mode mode, uint32_t dict = 1 << 20) {
    return mode == VURO_MODE_FAST ? lzma_options(dict, mode, VURO_MF_HC4, 64, 0)
                                  : lzma_options(dict, mode, VURO_MF_BT4, 32, 0);
}

// A chain of LZMA2 alone with the given options.
struct chain : lzma_chain {
    explicit chain(const vuro_options_lzma &opt) : lzma_chain(opt, VURO_FILTER_LZMA2) {}
};

bytes encode_once(const vuro_options_lzma &opt, const bytes &in) {
    return raw_buffer_encode(chain(opt).filters, in, in.size() + in.size() / 16 + 1024);
}

bytes decode(const vuro_options_lzma &opt, const bytes &compressed, size_t expected_size) {
    return raw_buffer_decode(chain(opt).filters, compressed, expected_size);
}

// Runs one vuro_code call sequence on a stream: all of in with the action, in_step and out_step
// bytes at a time, until the action completes; appends the output.
void feed(vuro_stream *strm, const bytes &in, vuro_action action, size_t in_step, size_t out_step,
          bytes *out) {
    uint8_t buf[4096];
    size_t in_pos = 0;
    for (;;) {
        const size_t in_n = std::min(in_step, in.size() - in_pos);
        strm->next_in = in.data() + in_pos;
        strm->avail_in = in_n;
        strm->next_out = buf;
        strm->avail_out = std::min(out_step, sizeof(buf));
        const bool last = in_pos + in_n == in.size();
        const vuro_ret ret = vuro_code(strm, last ? action : VURO_RUN);
        in_pos += in_n - strm->avail_in;
        out->insert(out->end(), buf, strm->next_out);
        if (ret == VURO_STREAM_END && last) return;
        if (ret != VURO_OK) {
            ADD_FAILURE() << "vuro_code gave " << ret;
            return;
        }
        if (action == VURO_RUN && in_pos == in.size() && strm->avail_out != 0) return;
    }
}

struct chunk {
    uint8_t control;
    size_t unc_size;
    size_t comp_size;
    int props; // -1 when the chunk has no properties byte
};

// Splits LZMA2 data into chunks; fails the test on a malformed layout.
std::vector<chunk> chunks_of(const bytes &data) {
    std::vector<chunk> chunks;
    size_t pos = 0;
    while (pos < data.size()) {
        const uint8_t control = data[pos];
        chunk c{control, 0, 0, -1};
        if (control == 0x00) {
            chunks.push_back(c);
            EXPECT_EQ(pos + 1, data.size()) << "nothing follows the end byte";
            return chunks;
        }
        if (control == 0x01 || control == 0x02) {
            EXPECT_LE(pos + 3, data.size());
            c.unc_size = (size_t(data[pos + 1]) << 8 | data[pos + 2]) + 1;
            c.comp_size = c.unc_size;
            pos += 3 + c.unc_size;
        } else if (control >= 0x80) {
            EXPECT_LE(pos + 5, data.size());
            c.unc_size =
                (size_t(control & 0x1F) << 16 | size_t(data[pos + 1]) << 8 | data[pos + 2]) + 1;
            c.comp_size = (size_t(data[pos + 3]) << 8 | data[pos + 4]) + 1;
            pos += 5;
            if (control >= 0xC0) c.props = data[pos++];
            pos += c.comp_size;
        } else {
            ADD_FAILURE() << "control byte " << int(control);
            return chunks;
        }
        chunks.push_back(c);
    }
    EXPECT_LE(pos, data.size());
    return chunks;
}

// ---- Chunk structure --------------------------------------------------------------------------

TEST(Lzma2Encoder, EmptyInputIsTheEndByte) {
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL})
        EXPECT_EQ(encode_once(make_options(mode), {}), bytes{0x00});
}

TEST(Lzma2Encoder, ChunkSequencesByInput) {
    const bytes text = read_fixture("text64k");
    const bytes noise = random_bytes(200000, 3);
    bytes noise_then_text = noise;
    noise_then_text.insert(noise_then_text.end(), text.begin(), text.end());
    bytes text_then_noise = text;
    text_then_noise.insert(text_then_noise.end(), noise.begin(), noise.end());
    text_then_noise.insert(text_then_noise.end(), text.begin(), text.end());

    struct input_case {
        const char *name;
        bytes data;
    };
    const input_case inputs[] = {
        {"text", text},
        {"random", noise},
        {"random then text", noise_then_text},
        {"text, random, text", text_then_noise},
        {"5 MiB of zeros", bytes(5 << 20, 0)},
    };
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
        const vuro_options_lzma opt = make_options(mode);
        for (const input_case &input : inputs) {
            SCOPED_TRACE(std::string(input.name) + (mode == VURO_MODE_FAST ? " fast" : " normal"));
            const bytes out = encode_once(opt, input.data);
            const std::vector<chunk> chunks = chunks_of(out);
            ASSERT_FALSE(chunks.empty());
            EXPECT_EQ(chunks.back().control, 0x00);

            bool props_sent = false;
            bool after_stored = false;
            size_t total = 0;
            for (size_t i = 0; i + 1 < chunks.size(); ++i) {
                const chunk &c = chunks[i];
                SCOPED_TRACE("chunk " + std::to_string(i));
                total += c.unc_size;
                if (c.control < 0x80) {
                    // Stored: the dictionary is reset by the first chunk only.
                    EXPECT_EQ(c.control, i == 0 ? 0x01 : 0x02);
                    EXPECT_LE(c.unc_size, 65536u);
                    after_stored = true;
                    continue;
                }
                const uint8_t kind = c.control & 0xE0;
                uint8_t expected = 0x80;
                if (i == 0)
                    expected = 0xE0;
                else if (!props_sent)
                    expected = 0xC0;
                else if (after_stored)
                    expected = 0xA0; // a state reset follows a stored chunk
                EXPECT_EQ(kind, expected);
                if (c.props >= 0) {
                    EXPECT_EQ(c.props, 0x5D);
                }
                props_sent = true;
                after_stored = false;
                EXPECT_LE(c.unc_size, size_t(1) << 21);
                EXPECT_LE(c.comp_size, 65536u);
                EXPECT_LT(c.comp_size, c.unc_size) << "a chunk that did not shrink is stored";
            }
            EXPECT_EQ(total, input.data.size());
            EXPECT_TRUE(decode(opt, out, input.data.size()) == input.data);

            if (input.name == std::string("random")) {
                for (size_t i = 0; i + 1 < chunks.size(); ++i)
                    EXPECT_LT(chunks[i].control, 0x80) << "random data is stored";
            }
            if (input.name == std::string("5 MiB of zeros")) {
                // Long LZMA chunks: the 2 MiB limit, not the compressed size, ends them.
                EXPECT_EQ(chunks.size(), 4u);
                EXPECT_GT(chunks[0].unc_size, (size_t(1) << 21) - 300);
            }
        }
    }
}

// Incompressible stretches are stored without parsing them, but they still enter the match
// finder: a later copy of them, or of the data before them, is coded as matches. And a block is
// not judged incompressible when it repeats itself or older data.
TEST(Lzma2Encoder, StoredNoiseStaysMatchable) {
    const bytes noise = random_bytes(200000, 5);
    const bytes text = read_fixture("text64k");
    auto join = [](std::initializer_list<bytes> parts) {
        bytes all;
        for (const bytes &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const bytes noise_32k(noise.begin(), noise.begin() + 32768);
    const bytes noise_128k(noise.begin(), noise.begin() + 131072);
    const bytes noise_part(noise.begin() + 50000, noise.begin() + 120000);
    // Every byte value exactly as often as every other: flatter than noise, yet all repeats.
    bytes cycle;
    while (cycle.size() < 200000)
        for (uint32_t i = 0; i < 256; ++i)
            cycle.push_back(uint8_t(i * 167 + 13));
    struct input_case {
        const char *name;
        bytes data;
        size_t bound; // noise and text once (text costs about a third), plus a margin
    };
    const input_case inputs[] = {
        {"noise, text, noise again, part of the noise, text",
         join({noise, text, noise, noise_part, text}), noise.size() + text.size() / 2 + 4096},
        {"noise twice, the copy starting a chunk", join({noise_128k, noise_128k}),
         noise_128k.size() + 4096},
        {"32 KiB of noise twice in one chunk", join({noise_32k, noise_32k}),
         noise_32k.size() + 4096},
        {"all byte values over and over", cycle, 4096},
    };
    for (vuro_match_finder mf : {VURO_MF_HC3, VURO_MF_HC4, VURO_MF_BT2, VURO_MF_BT3, VURO_MF_BT4}) {
        for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
            const vuro_options_lzma opt = lzma_options(1 << 20, mode, mf, 32, 0);
            for (const input_case &input : inputs) {
                SCOPED_TRACE(std::string(input.name) + ", mf " + std::to_string(mf) + " mode " +
                             std::to_string(mode));
                const bytes out = encode_once(opt, input.data);
                EXPECT_TRUE(decode(opt, out, input.data.size()) == input.data);
                EXPECT_LT(out.size(), input.bound);
            }
        }
    }
}

TEST(Lzma2Encoder, PresetDictionaryKeepsTheDictionary) {
    const bytes dict = read_fixture("text64k", 8003);
    vuro_options_lzma opt = make_options(VURO_MODE_NORMAL);
    opt.lp = 1;
    opt.lc = 2;
    opt.preset_dict = dict.data();
    opt.preset_dict_size = uint32_t(dict.size());

    const bytes text(dict.begin() + 100, dict.begin() + 4000);
    const bytes compressed = encode_once(opt, text);
    ASSERT_FALSE(compressed.empty());
    EXPECT_EQ(compressed[0] & 0xE0, 0xC0) << "properties, but no dictionary reset";
    EXPECT_TRUE(decode(opt, compressed, text.size()) == text);

    const bytes noise = random_bytes(3000, 5);
    const bytes stored = encode_once(opt, noise);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0], 0x02);
    EXPECT_TRUE(decode(opt, stored, noise.size()) == noise);
}

// ---- Streaming --------------------------------------------------------------------------------

TEST(Lzma2Encoder, SyncFlushMakesEverythingDecodable) {
    const bytes text = read_fixture("text64k", 30000);
    const vuro_options_lzma opt = make_options(VURO_MODE_NORMAL);
    chain c(opt);
    vuro_stream enc = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_encoder(&enc, c.filters), VURO_OK);

    bytes out;
    // A flush with nothing pending writes nothing and completes at once.
    feed(&enc, {}, VURO_SYNC_FLUSH, 1, 4096, &out);
    EXPECT_TRUE(out.empty());

    const bytes first(text.begin(), text.begin() + 10000);
    feed(&enc, first, VURO_SYNC_FLUSH, 4096, 4096, &out);
    const size_t after_first = out.size();
    feed(&enc, {}, VURO_SYNC_FLUSH, 1, 4096, &out);
    EXPECT_EQ(out.size(), after_first) << "a second flush has nothing to write";

    // What was written so far decodes to all the input so far, without the end byte.
    chain d(opt);
    vuro_stream dec = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_decoder(&dec, d.filters), VURO_OK);
    bytes decoded(first.size() + 100);
    dec.next_in = out.data();
    dec.avail_in = out.size();
    dec.next_out = decoded.data();
    dec.avail_out = decoded.size();
    EXPECT_EQ(vuro_code(&dec, VURO_RUN), VURO_OK);
    decoded.resize(decoded.size() - dec.avail_out);
    EXPECT_TRUE(decoded == first);
    vuro_end(&dec);

    // Later data still matches the flushed data: the repeat is much smaller than the first copy.
    const bytes again(text.begin(), text.begin() + 10000);
    feed(&enc, again, VURO_FINISH, 4096, 4096, &out);
    vuro_end(&enc);
    EXPECT_LT(out.size() - after_first, after_first / 10);
    bytes both = first;
    both.insert(both.end(), again.begin(), again.end());
    EXPECT_TRUE(decode(opt, out, both.size()) == both);
}

TEST(Lzma2Encoder, OutputDoesNotDependOnBufferSplits) {
    bytes data = read_fixture("text64k", 20000);
    const bytes noise = random_bytes(70000, 11);
    data.insert(data.end(), noise.begin(), noise.end());
    const bytes code = read_fixture("x86-64k", 10000);
    data.insert(data.end(), code.begin(), code.end());
    // Noise right after the flush, more than a stored block of it: whether it is stored must
    // not depend on how much input followed the flush when the encoder first looked at it.
    bytes tail = random_bytes(150000, 12);
    tail.insert(tail.end(), data.begin(), data.begin() + 5000);

    // The same flush points every time; only the buffer sizes change.
    auto run = [&](const vuro_options_lzma &opt, size_t in_step, size_t out_step) {
        chain c(opt);
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
        bytes out;
        feed(&strm, data, VURO_SYNC_FLUSH, in_step, out_step, &out);
        feed(&strm, tail, VURO_RUN, in_step, out_step, &out);
        feed(&strm, {}, VURO_FINISH, in_step, out_step, &out);
        vuro_end(&strm);
        return out;
    };
    struct split {
        size_t in_step, out_step;
    };
    const split splits[] = {{1, 1}, {4096, 1}, {1, 4096}, {13, 7}};
    for (vuro_mode mode : {VURO_MODE_FAST, VURO_MODE_NORMAL}) {
        const vuro_options_lzma opt = make_options(mode, 1 << 16);
        const bytes reference = run(opt, 1 << 20, 4096);
        bytes all = data;
        all.insert(all.end(), tail.begin(), tail.end());
        EXPECT_TRUE(decode(opt, reference, all.size()) == all);
        for (const split &s : splits) {
            SCOPED_TRACE(std::to_string(mode) + ": in " + std::to_string(s.in_step) + ", out " +
                         std::to_string(s.out_step));
            EXPECT_TRUE(run(opt, s.in_step, s.out_step) == reference);
        }
    }
}

// Feeding the input in pieces of any size, with the finish on the last one, gives the bytes of
// one call with all of it: every decision of the encoder, such as storing a block of noise
// without parsing it, depends on the data alone.
TEST(Lzma2Encoder, OutputDoesNotDependOnInputPieces) {
    auto join = [](std::initializer_list<bytes> parts) {
        bytes all;
        for (const bytes &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const bytes text = read_fixture("text1m", 96 << 10);
    const bytes code = read_fixture("x86-64k");
    const bytes noise = random_bytes(160 << 10, 21);
    // Noise that starts and ends away from any chunk boundary, between compressible parts.
    const bytes mixed = join({bytes(text.begin(), text.begin() + 20000),
                              bytes(noise.begin(), noise.begin() + 90000),
                              bytes(code.begin(), code.begin() + 30000),
                              bytes(noise.begin() + 90000, noise.end()), code});
    struct input_case {
        const char *name;
        const bytes &data;
    };
    const input_case inputs[] = {
        {"text", text}, {"x86", code}, {"random", noise}, {"mixed", mixed}};

    auto encode_pieces = [](const vuro_options_lzma &opt, const bytes &in, size_t piece) {
        chain c(opt);
        vuro_stream strm = VURO_STREAM_INIT;
        EXPECT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);
        bytes out(in.size() + in.size() / 16 + 1024);
        strm.next_out = out.data();
        strm.avail_out = out.size();
        size_t pos = 0;
        vuro_ret ret;
        do {
            const size_t n = std::min(piece, in.size() - pos);
            strm.next_in = in.data() + pos;
            strm.avail_in = n;
            ret = vuro_code(&strm, pos + n == in.size() ? VURO_FINISH : VURO_RUN);
            pos += n - strm.avail_in;
        } while (ret == VURO_OK);
        EXPECT_EQ(ret, VURO_STREAM_END);
        out.resize(strm.total_out);
        vuro_end(&strm);
        return out;
    };

    // Every preset (its dictionary cut to what these inputs need), and the finders that no
    // preset uses in each mode. On a slow target, one preset of each kind: hc3 and hc4 in fast
    // mode, bt4 with each nice length, and an extreme one (7 to 9 differ from 6 here only in the
    // dictionary, which is cut).
    const uint32_t slow_target_presets[] = {0u, 2u, 4u, 5u, 6u, 6u | VURO_PRESET_EXTREME};
    std::vector<std::pair<std::string, vuro_options_lzma>> configs;
    for (uint32_t preset : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 6u | VURO_PRESET_EXTREME,
                            9u | VURO_PRESET_EXTREME}) {
        if (SLOW_TARGET && std::find(std::begin(slow_target_presets), std::end(slow_target_presets),
                                     preset) == std::end(slow_target_presets))
            continue;
        vuro_options_lzma opt = preset_options(preset);
        opt.dict_size = std::min<uint32_t>(opt.dict_size, 1 << 20);
        configs.emplace_back("preset " + std::to_string(preset & VURO_PRESET_LEVEL_MASK) +
                                 ((preset & VURO_PRESET_EXTREME) != 0 ? "e" : ""),
                             opt);
    }
    configs.emplace_back("bt2", lzma_options(1 << 20, VURO_MODE_NORMAL, VURO_MF_BT2, 32, 0));
    configs.emplace_back("bt3", lzma_options(1 << 20, VURO_MODE_NORMAL, VURO_MF_BT3, 32, 0));
    configs.emplace_back("hc3 normal", lzma_options(1 << 20, VURO_MODE_NORMAL, VURO_MF_HC3, 32, 0));
    configs.emplace_back("bt4 fast", lzma_options(1 << 20, VURO_MODE_FAST, VURO_MF_BT4, 64, 0));

    const bytes mixed_start(mixed.begin(), mixed.begin() + (80 << 10));
    for (const auto &[name, opt] : configs) {
        for (const input_case &input : inputs) {
            SCOPED_TRACE(name + ", " + input.name);
            const bytes whole = encode_pieces(opt, input.data, input.data.size());
            EXPECT_TRUE(decode(opt, whole, input.data.size()) == input.data);
            for (size_t piece : {size_t(4096), size_t(65536), size_t(1) << 20}) {
                // A piece that holds the whole input only repeats the run above.
                if (SLOW_TARGET && piece >= input.data.size()) continue;
                SCOPED_TRACE("pieces of " + std::to_string(piece));
                EXPECT_TRUE(encode_pieces(opt, input.data, piece) == whole);
            }
        }
        SCOPED_TRACE(name + ", mixed in single bytes");
        EXPECT_TRUE(encode_pieces(opt, mixed_start, 1) ==
                    encode_pieces(opt, mixed_start, mixed_start.size()));
    }
}

// ---- Options changes --------------------------------------------------------------------------

TEST(Lzma2Encoder, OptionsUpdateBetweenChunks) {
    // The first part is more than a stored chunk and the lookahead, so that the encoder has
    // opened a chunk when it ends.
    const bytes text = read_fixture("text1m", 100000);
    const bytes part1(text.begin(), text.begin() + 80000);
    const bytes part2(text.begin() + 80000, text.end());
    const vuro_options_lzma opt = make_options(VURO_MODE_NORMAL);
    chain c(opt);
    vuro_stream strm = VURO_STREAM_INIT;
    ASSERT_EQ(vuro_raw_encoder(&strm, c.filters), VURO_OK);

    bytes out;
    feed(&strm, part1, VURO_RUN, 4096, 4096, &out);
    // The first chunk is still open: no change is allowed.
    vuro_options_lzma changed = opt;
    changed.lc = 0;
    changed.lp = 2;
    changed.pb = 1;
    vuro_filter update[] = {{VURO_FILTER_LZMA2, &changed}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_filters_update(&strm, update), VURO_PROG_ERROR);

    feed(&strm, {}, VURO_SYNC_FLUSH, 1, 4096, &out);
    const size_t first_end = out.size();

    // The same lc/lp/pb changes nothing; invalid values are refused.
    vuro_options_lzma same = opt;
    same.nice_len = 200;
    vuro_filter same_update[] = {{VURO_FILTER_LZMA2, &same}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_filters_update(&strm, same_update), VURO_OK);
    vuro_options_lzma invalid = opt;
    invalid.lc = 4;
    invalid.lp = 1;
    vuro_filter bad_update[] = {{VURO_FILTER_LZMA2, &invalid}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(vuro_filters_update(&strm, bad_update), VURO_OPTIONS_ERROR);

    {
        // A second encoder with the same flush point but no change: its next chunk has no
        // reset at all.
        chain c2(opt);
        vuro_stream s2 = VURO_STREAM_INIT;
        ASSERT_EQ(vuro_raw_encoder(&s2, c2.filters), VURO_OK);
        bytes out2;
        feed(&s2, part1, VURO_SYNC_FLUSH, 4096, 4096, &out2);
        feed(&s2, part2, VURO_FINISH, 4096, 4096, &out2);
        vuro_end(&s2);
        const std::vector<chunk> chunks = chunks_of(out2);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks[1].control & 0xE0, 0x80) << "no reset without a change";
    }

    EXPECT_EQ(vuro_filters_update(&strm, update), VURO_OK);
    feed(&strm, part2, VURO_FINISH, 4096, 4096, &out);
    vuro_end(&strm);

    const bytes second(out.begin() + ptrdiff_t(first_end), out.end());
    const std::vector<chunk> chunks = chunks_of(second);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].control & 0xE0, 0xC0) << "new properties and a state reset";
    EXPECT_EQ(chunks[0].props, (1 * 5 + 2) * 9 + 0);
    EXPECT_TRUE(decode(opt, out, text.size()) == text);
}

// ---- Estimates --------------------------------------------------------------------------------

TEST(Lzma2Encoder, MemoryEstimate) {
    vuro_options_lzma opt = make_options(VURO_MODE_NORMAL, 1 << 23);
    opt.nice_len = 64;
    opt.mf = VURO_MF_BT4;
    EXPECT_EQ(lzma2_encoder_memusage(&opt), 97587723u);
    chain c(opt);
    EXPECT_EQ(vuro_raw_encoder_memusage(c.filters), 97587723u + 32768u);
    opt.lc = 5;
    EXPECT_EQ(lzma2_encoder_memusage(&opt), UINT64_MAX);
}

} // namespace
