// Filter-chain text: strings parsed into chains and printed back, the listing of filters and
// options, the messages and positions of bad strings, and that failures leave nothing allocated.
#include "test_support.h"

#include <cstring>
#include <random>
#include <string>

namespace {

using vuro_test::counting_allocator;

// A parsed chain that releases its options records.
struct parsed_chain {
    vuro_filter f[VURO_FILTERS_MAX + 1];
    const char *msg = nullptr;
    int pos = -1;

    // Parses with the default allocator and keeps the outcome in msg, which is null on success.
    // Callers must check msg before they use the filters.
    explicit parsed_chain(const char *text, uint32_t flags = 0) {
        msg = vuro_str_to_filters(text, &pos, f, flags, nullptr);
        // A failed parse leaves f as it was, which here is uninitialised. The terminator makes it
        // an empty chain, so the destructor finds nothing to free.
        if (msg != nullptr) f[0].id = VURO_VLI_UNKNOWN;
    }
    ~parsed_chain() { vuro_filters_free(f, nullptr); }
    // A copy would hold the same options pointers, and its destructor would free them a second
    // time.
    parsed_chain(const parsed_chain &) = delete;
    parsed_chain &operator=(const parsed_chain &) = delete;
};

// Turns a failure into a text of the form "<error N>", so callers can compare the result with the
// wanted string and see the code in the test output. A failed call must leave text null, so there
// is nothing to free then.
std::string print(const vuro_filter *filters, uint32_t flags) {
    char *text = nullptr;
    const vuro_ret ret = vuro_str_from_filters(&text, filters, flags, nullptr);
    if (ret != VURO_OK) {
        EXPECT_EQ(text, nullptr);
        return "<error " + std::to_string(ret) + ">";
    }
    std::string s(text);
    std::free(text);
    return s;
}

// Ids other than LZMA1, LZMA2 and delta count as branch converters, with no check. An id with
// another record type would make same_chain compare the wrong number of bytes, so it has to be
// added here first.
size_t options_size(vuro_vli id) {
    if (id == VURO_FILTER_LZMA1 || id == VURO_FILTER_LZMA2) return sizeof(vuro_options_lzma);
    if (id == VURO_FILTER_DELTA) return sizeof(vuro_options_delta);
    return sizeof(vuro_options_bcj);
}

// Same filters with byte-identical options records (records are zero-filled, so reserved and
// unprinted fields take part in the comparison too).
testing::AssertionResult same_chain(const vuro_filter *a, const vuro_filter *b) {
    // The loop has no bound but the terminator, so both chains need one. Comparing ids before
    // testing for the end also covers chains of different length: the shorter one's terminator
    // meets a filter id and differs.
    for (size_t i = 0;; ++i) {
        if (a[i].id != b[i].id) return testing::AssertionFailure() << "filter " << i << " differs";
        if (a[i].id == VURO_VLI_UNKNOWN) return testing::AssertionSuccess();
        // Both records must exist here: a branch converter with null options cannot be compared
        // this way. Chains from the parser meet this, since it makes a record even for a bare
        // "x86".
        if (std::memcmp(a[i].options, b[i].options, options_size(a[i].id)) != 0)
            return testing::AssertionFailure() << "options of filter " << i << " differ";
    }
}

// ---- Strings to chains and back ----------------------------------------------------------------

const std::string P6 = "dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0";
// Rows of the table below also use P6.substr(9), which cuts off the nine characters "dict=8MiB"
// and keeps the rest from the comma on. Both strings must stay defined above the table, which
// reads them during its own initialisation.
const std::string P6E = "dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=273,mf=bt4,depth=512";

struct round_trip_case {
    const char *text;
    uint32_t flags;
    std::string encoder; // printed with VURO_STR_ENCODER
    // After a preset this is the place behind its last character, so "  6  " gives 3. In a list of
    // filters, trailing spaces count as consumed and "x86   lzma2   " gives 14, its full length.
    int end_pos;         // error position on success
};

// Some results are easy to miss in the rows. Empty items between commas are skipped, as in
// "nice=2,,pb=4,". A start offset of 0 is not printed, while a delta distance of 1 is. 4097 stays
// in bytes since it is no multiple of 1024, whereas 1048576KiB is 2^20 * 2^10 = 2^30 and prints as
// 1GiB.
const round_trip_case round_trip_cases[] = {
    // Presets, with and without the extreme flag.
    {"6", 0, "lzma2:" + P6, 1},
    {"6 ", 0, "lzma2:" + P6, 1},
    {"  6  ", 0, "lzma2:" + P6, 3},
    {"-6e", 0, "lzma2:" + P6E, 3},
    {"6ee", 0, "lzma2:" + P6E, 3},
    {"0", 0, "lzma2:dict=256KiB,lc=3,lp=0,pb=2,mode=fast,nice=128,mf=hc3,depth=4", 1},
    {"3e", 0, "lzma2:dict=4MiB,lc=3,lp=0,pb=2,mode=normal,nice=192,mf=bt4,depth=0", 2},
    {"9e", 0, "lzma2:dict=64MiB,lc=3,lp=0,pb=2,mode=normal,nice=273,mf=bt4,depth=512", 2},
    // Filter separators and an empty options text.
    {"x86 lzma2", 0, "x86 lzma2:" + P6, 9},
    {"--x86 --lzma2", 0, "x86 lzma2:" + P6, 13},
    {"x86--lzma2", 0, "x86 lzma2:" + P6, 10},
    {"x86 lzma2:", 0, "x86 lzma2:" + P6, 10},
    {"x86   lzma2   ", 0, "x86 lzma2:" + P6, 14},
    // Every LZMA option; "preset" replaces what was set before it, later options override it.
    {"lzma2:dict=1MiB,lc=3", 0, "lzma2:dict=1MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0",
     20},
    {"lzma2:lc=0,lp=4,pb=0,mode=fast,nice=273,mf=hc4,depth=100", 0,
     "lzma2:dict=8MiB,lc=0,lp=4,pb=0,mode=fast,nice=273,mf=hc4,depth=100", 56},
    {"lzma2:mf=bt2,nice=2,,pb=4,", 0,
     "lzma2:dict=8MiB,lc=3,lp=0,pb=4,mode=normal,nice=2,mf=bt2,depth=0", 26},
    {"lzma2:mf=bt3,depth=4294967295", 0,
     "lzma2:dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt3,depth=4294967295", 29},
    {"lzma2:dict=1MiB,preset=0", 0,
     "lzma2:dict=256KiB,lc=3,lp=0,pb=2,mode=fast,nice=128,mf=hc3,depth=4", 24},
    {"lzma2:preset=9e,dict=64MiB,lc=4", 0,
     "lzma2:dict=64MiB,lc=4,lp=0,pb=2,mode=normal,nice=273,mf=bt4,depth=512", 31},
    {"lzma2=preset=1", 0, "lzma2:dict=1MiB,lc=3,lp=0,pb=2,mode=fast,nice=128,mf=hc4,depth=8", 14},
    // Units: every spelling of a multiplier, and printing in the largest exact unit.
    {"lzma2:dict=1M", 0, "lzma2:dict=1MiB" + P6.substr(9), 13},
    {"lzma2:dict=1Mi", 0, "lzma2:dict=1MiB" + P6.substr(9), 14},
    {"lzma2:dict=1MB", 0, "lzma2:dict=1MiB" + P6.substr(9), 14},
    {"lzma2:dict=1m", 0, "lzma2:dict=1MiB" + P6.substr(9), 13},
    {"lzma2:dict=1048576", 0, "lzma2:dict=1MiB" + P6.substr(9), 18},
    {"lzma2:dict=5k", 0, "lzma2:dict=5KiB" + P6.substr(9), 13},
    {"lzma2:dict=4097", 0, "lzma2:dict=4097" + P6.substr(9), 15},
    {"lzma2:dict=1536MiB", 0, "lzma2:dict=1536MiB" + P6.substr(9), 18},
    {"lzma2:dict=1g", 0, "lzma2:dict=1GiB" + P6.substr(9), 13},
    {"lzma2:dict=1048576KiB", 0, "lzma2:dict=1GiB" + P6.substr(9), 21},
    // Every branch converter, with and without a start offset.
    {"x86:start=8KiB lzma2", 0, "x86:start=8KiB lzma2:" + P6, 20},
    {"arm:start=4 lzma2", 0, "arm:start=4 lzma2:" + P6, 17},
    {"armthumb=start=2 lzma2", 0, "armthumb:start=2 lzma2:" + P6, 22},
    {"arm64:start=3GiB lzma2", 0, "arm64:start=3GiB lzma2:" + P6, 22},
    {"riscv:start=0 lzma2", 0, "riscv lzma2:" + P6, 19},
    {"powerpc:start=4095MiB lzma2", 0, "powerpc:start=4095MiB lzma2:" + P6, 27},
    {"ia64:start=4294967280 lzma2", 0, "ia64:start=4294967280 lzma2:" + P6, 27},
    {"x86:start=4294967295 lzma2", 0, "x86:start=4294967295 lzma2:" + P6, 26},
    {"sparc lzma2", 0, "sparc lzma2:" + P6, 11},
    // Delta, alone and in a chain of four.
    {"delta lzma2", 0, "delta:dist=1 lzma2:" + P6, 11},
    {"delta:dist=256 lzma2", 0, "delta:dist=256 lzma2:" + P6, 20},
    {"x86 delta:dist=4 arm64 lzma2:preset=0", 0,
     "x86 delta:dist=4 arm64 lzma2:dict=256KiB,lc=3,lp=0,pb=2,mode=fast,nice=128,mf=hc3,depth=4",
     37},
    // Filters outside the .xz format, and chains left unchecked.
    {"lzma1:lc=0,pb=0", VURO_STR_ALL_FILTERS,
     "lzma1:dict=8MiB,lc=0,lp=0,pb=0,mode=normal,nice=64,mf=bt4,depth=0", 15},
    {"x86", VURO_STR_NO_VALIDATION, "x86", 3},
    {"lzma2 x86", VURO_STR_NO_VALIDATION, "lzma2:" + P6 + " x86", 9},
};

TEST(FilterString, ParsesAndPrintsBackTheSameChain) {
    for (const round_trip_case &c : round_trip_cases) {
        SCOPED_TRACE(c.text);
        parsed_chain chain(c.text, c.flags);
        ASSERT_EQ(chain.msg, nullptr) << chain.msg;
        EXPECT_EQ(chain.pos, c.end_pos);
        const std::string printed = print(chain.f, VURO_STR_ENCODER);
        EXPECT_EQ(printed, c.encoder);

        // Every printing form reads back as the same chain.
        for (uint32_t form : {VURO_STR_ENCODER, VURO_STR_ENCODER | VURO_STR_GETOPT_LONG,
                              VURO_STR_ENCODER | VURO_STR_NO_SPACES,
                              VURO_STR_ENCODER | VURO_STR_GETOPT_LONG | VURO_STR_NO_SPACES}) {
            const std::string text = print(chain.f, form);
            // The flags of the row are needed again: lzma1 and the chains without a final lzma2
            // would be refused under the default flags.
            parsed_chain again(text.c_str(), c.flags);
            ASSERT_EQ(again.msg, nullptr) << text << ": " << again.msg;
            EXPECT_TRUE(same_chain(chain.f, again.f)) << text;
        }
    }
}

TEST(FilterString, PresetsGiveTheOptionsOfThePresetFunction) {
    for (uint32_t level = 0; level <= 9; ++level) {
        for (bool extreme : {false, true}) {
            const std::string text = std::to_string(level) + (extreme ? "e" : "");
            SCOPED_TRACE(text);
            // Zeroed first, so bytes that the preset function does not set agree with the
            // zero-filled record of the parser in the memcmp below.
            vuro_options_lzma expected{};
            ASSERT_FALSE(vuro_lzma_preset(&expected, level | (extreme ? VURO_PRESET_EXTREME : 0)));
            parsed_chain chain(text.c_str());
            ASSERT_EQ(chain.msg, nullptr);
            ASSERT_EQ(chain.f[0].id, VURO_FILTER_LZMA2);
            EXPECT_EQ(chain.f[1].id, VURO_VLI_UNKNOWN);
            EXPECT_EQ(std::memcmp(chain.f[0].options, &expected, sizeof(expected)), 0);

            // The preset option of a filter gives the same record as the preset text.
            const std::string option = "lzma2:preset=" + text;
            parsed_chain via_option(option.c_str());
            ASSERT_EQ(via_option.msg, nullptr);
            EXPECT_TRUE(same_chain(chain.f, via_option.f));
        }
    }
}

struct print_case {
    const char *text;
    uint32_t flags;
    const char *printed;
};

// The decoder form leaves out what decompression does not need: lzma2 keeps dict, lzma1 keeps
// dict, lc, lp and pb. The order follows the printer and not the input, so "lp=1,lc=2" comes back
// as "lc=2,lp=1". Giving both option flags prints the same as the encoder flag alone.
const print_case print_cases[] = {
    {"6", VURO_STR_DECODER, "lzma2:dict=8MiB"},
    {"6", 0, "lzma2"},
    {"6", VURO_STR_ENCODER | VURO_STR_DECODER,
     "lzma2:dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,"
     "mf=bt4,depth=0"},
    {"lzma1:lp=1,lc=2,mode=fast", VURO_STR_DECODER, "lzma1:dict=8MiB,lc=2,lp=1,pb=2"},
    {"x86:start=8KiB delta:dist=4 lzma2:dict=1MiB", VURO_STR_DECODER,
     "x86:start=8KiB delta:dist=4 lzma2:dict=1MiB"},
    {"x86:start=8KiB delta:dist=4 lzma2:dict=1MiB", 0, "x86 delta lzma2"},
    {"x86:start=8KiB delta:dist=4 lzma2:dict=1MiB", VURO_STR_DECODER | VURO_STR_GETOPT_LONG,
     "--x86=start=8KiB --delta=dist=4 --lzma2=dict=1MiB"},
    {"x86:start=8KiB delta:dist=4 lzma2:dict=1MiB", VURO_STR_DECODER | VURO_STR_NO_SPACES,
     "x86:start=8KiB--delta:dist=4--lzma2:dict=1MiB"},
    {"x86 lzma2", VURO_STR_GETOPT_LONG | VURO_STR_NO_SPACES, "--x86--lzma2"},
    {"x86 lzma2", VURO_STR_ENCODER | VURO_STR_GETOPT_LONG,
     "--x86 --lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0"},
};

TEST(FilterString, PrintsTheOptionsOfEncoderOrDecoder) {
    for (const print_case &c : print_cases) {
        SCOPED_TRACE(c.text);
        parsed_chain chain(c.text, VURO_STR_ALL_FILTERS);
        ASSERT_EQ(chain.msg, nullptr);
        EXPECT_EQ(print(chain.f, c.flags), c.printed);
    }
}

TEST(FilterString, PrintsRecordsThatDidNotComeFromText) {
    // Branch converters may go without a record; a mode or match finder without a name prints
    // as UNKNOWN rather than as a wrong name.
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 1));
    lzma.mode = static_cast<vuro_mode>(7);
    lzma.mf = static_cast<vuro_match_finder>(0x15);
    // The printer does no range check: 0 is below the smallest dictionary the parser takes, yet it
    // prints as plain 0 with no unit. nice and depth in the expected text are what preset 1 left
    // there.
    lzma.dict_size = 0;
    const vuro_filter chain[] = {
        {VURO_FILTER_ARM64, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(print(chain, VURO_STR_ENCODER),
              "arm64 lzma2:dict=0,lc=3,lp=0,pb=2,mode=UNKNOWN,nice=128,mf=UNKNOWN,depth=8");
}

// Random records of every filter, printed and parsed again: printing must not lose or bend any
// value that the options allow.
TEST(FilterString, RandomChainsSurvivePrintAndParse) {
    // The fixed seed gives a build the same 2000 chains on each run, so a failure can be repeated.
    std::mt19937 rng(12);
    const vuro_vli bcj_ids[] = {VURO_FILTER_X86,   VURO_FILTER_ARM,   VURO_FILTER_ARMTHUMB,
                                VURO_FILTER_ARM64, VURO_FILTER_RISCV, VURO_FILTER_POWERPC,
                                VURO_FILTER_IA64,  VURO_FILTER_SPARC};
    const vuro_match_finder mfs[] = {VURO_MF_HC3, VURO_MF_HC4, VURO_MF_BT2, VURO_MF_BT3,
                                     VURO_MF_BT4};
    for (int round = 0; round < 2000; ++round) {
        vuro_options_bcj bcj{};
        vuro_options_delta delta{};
        vuro_options_lzma lzma{};
        // Values with low bits cleared exercise the KiB, MiB and GiB forms; at least four
        // are, so that the offset suits every converter's alignment.
        bcj.start_offset = static_cast<uint32_t>(rng()) & ~((1u << (4 + rng() % 28)) - 1);
        delta.dist = 1 + static_cast<uint32_t>(rng() % 256);
        // Clearing up to 29 low bits can leave a value below the minimum. With 29 cleared, the
        // draws under 1536 MiB collapse to 0, 512 MiB or 1024 MiB, and a 0 must be drawn again or
        // the parser would refuse the text.
        do {
            lzma.dict_size =
                static_cast<uint32_t>(rng() % (1536u << 20)) & ~((1u << (rng() % 30)) - 1);
        } while (lzma.dict_size < VURO_DICT_SIZE_MIN);
        lzma.lc = static_cast<uint32_t>(rng() % 5);
        // Keeps lc + lp at 4 or below, the limit of the parser: for lc = 3 the draw is rng() % 2,
        // so lp is 0 or 1.
        lzma.lp = static_cast<uint32_t>(rng() % (5 - lzma.lc));
        lzma.pb = static_cast<uint32_t>(rng() % 5);
        lzma.mode = rng() % 2 ? VURO_MODE_FAST : VURO_MODE_NORMAL;
        lzma.nice_len = 2 + static_cast<uint32_t>(rng() % 272);
        lzma.mf = mfs[rng() % 5];
        lzma.depth = static_cast<uint32_t>(rng());

        // The entries point to the records on the stack, so this chain must not go to
        // vuro_filters_free; the parsed copy owns its own records.
        vuro_filter chain[VURO_FILTERS_MAX + 1];
        size_t n = 0;
        // Up to two optional filters come before the LZMA one, so n stays at 3 or less and fits
        // the array with its terminator. The LZMA filter has to be last, or the parser would
        // reject the chain.
        if (rng() % 2) chain[n++] = {bcj_ids[rng() % 8], &bcj};
        if (rng() % 2) chain[n++] = {VURO_FILTER_DELTA, &delta};
        chain[n++] = {rng() % 4 == 0 ? VURO_FILTER_LZMA1 : VURO_FILTER_LZMA2, &lzma};
        chain[n] = {VURO_VLI_UNKNOWN, nullptr};

        const std::string text = print(chain, VURO_STR_ENCODER);
        // One chain in four on average ends in LZMA1, which the parser takes under
        // VURO_STR_ALL_FILTERS. Validation of the chain stays on.
        parsed_chain again(text.c_str(), VURO_STR_ALL_FILTERS);
        ASSERT_EQ(again.msg, nullptr) << text;
        ASSERT_TRUE(same_chain(chain, again.f)) << text;
    }
}

// ---- Bad strings -------------------------------------------------------------------------------

struct bad_case {
    const char *text;
    // One row passes VURO_STR_ENCODER, which belongs to printing; the parser must refuse it, with
    // position 0, even though the text is good.
    uint32_t flags;
    const char *message;
    // Where the error is placed depends on its kind. A number out of range gives the start of the
    // value, so "lzma2:nice=274" gives 11. A bad suffix gives the first character that does not
    // fit, so "lzma2:dict=1Mb" gives 13, the b. An invalid chain gives the end of the text.
    int pos;
};

// Some rows sit on a limit. 4194304KiB is 2^22 * 2^10 = 2^32, one more than a 32-bit offset can
// hold. "dict=8192 MiB" fails on the name MiB, since the space ends the filter and 8192 alone is a
// valid size. In "lzma2:lc=3,lp=2" the sum is 5; it is judged once the options are read, so the
// position is 15, the end. The limit of four filters holds even with VURO_STR_NO_VALIDATION.
const bad_case bad_cases[] = {
    {"", 0, "Empty string is not allowed, try '6' if a default value is needed", 0},
    {"   ", 0, "Empty string is not allowed, try '6' if a default value is needed", 3},
    {"6", 4, "Unsupported flags to vuro_str_to_filters()", 0},
    {"6", VURO_STR_ENCODER, "Unsupported flags to vuro_str_to_filters()", 0},
    // Presets.
    {"6 x", 0, "Unsupported preset", 2},
    {"6e e", 0, "Unsupported preset", 3},
    {"6f", 0, "Unsupported flag in the preset", 1},
    {"-6ef", 0, "Unsupported flag in the preset", 3},
    {"65", 0, "Unsupported flag in the preset", 1},
    {"lzma2:preset=x", 0, "Unsupported preset", 13},
    {"lzma2:preset=9f", 0, "Unsupported flag in the preset", 14},
    // Filter names and the shape of the chain.
    {"lzma3", 0, "Unknown filter name", 0},
    {"x86 LZMA2", 0, "Unknown filter name", 4},
    {"x86 lzma2lzma2lzma2", 0, "Unknown filter name", 4},
    {"-x86 lzma2", 0, "Unknown filter name", 0},
    {"lzma2:dict=1MiB lc=3", 0, "Unknown filter name", 16},
    {"x86 -- lzma2", 0, "Filter name is missing", 6},
    {"x86 ----lzma2", 0, "Filter name is missing", 6},
    {":dict=1MiB", 0, "Unknown filter name", 0},
    {"lzma1", 0, "This filter cannot be used in the .xz format", 0},
    {"x86 lzma1", 0, "This filter cannot be used in the .xz format", 4},
    {"x86", 0, "Invalid filter chain ('lzma2' missing at the end?)", 3},
    {"lzma2 x86", 0, "Invalid filter chain ('lzma2' missing at the end?)", 9},
    {"lzma2 lzma2", 0, "Invalid filter chain ('lzma2' missing at the end?)", 11},
    {"x86 x86 x86 x86 lzma2", 0, "The maximum number of filters is four", 16},
    {"x86 x86 x86 x86--lzma2", VURO_STR_NO_VALIDATION, "The maximum number of filters is four", 15},
    // Option syntax.
    {"lzma2:dict", 0, "Options must be 'name=value' pairs separated with commas", 6},
    {"lzma2:=1", 0, "Options must be 'name=value' pairs separated with commas", 6},
    {"x86:start=1,lzma2", 0, "Options must be 'name=value' pairs separated with commas", 12},
    {"lzma2:foo=1", 0, "Unknown option name", 6},
    {"lzma2:lc=1,dictionary=1", 0, "Unknown option name", 11},
    {"lzma2:Dict=1MiB", 0, "Unknown option name", 6},
    {"x86:dist=1 lzma2", 0, "Unknown option name", 4},
    {"lzma2:dict=", 0, "Option value cannot be empty", 11},
    {"lzma2:lc=1,pb=,lp=0", 0, "Option value cannot be empty", 14},
    {"lzma2:mode=slow", 0, "Invalid option value", 11},
    {"lzma2:mf=BT4", 0, "Invalid option value", 9},
    {"lzma2:mf=bt4bt4bt4bt4", 0, "Invalid option value", 9},
    // Numbers, suffixes and ranges.
    {"lzma2:dict=x", 0, "Value is not a non-negative decimal integer", 11},
    {"lzma2:dict=-1", 0, "Value is not a non-negative decimal integer", 11},
    {"lzma2:dict=1MiBx", 0, "Invalid multiplier suffix (KiB, MiB, or GiB)", 15},
    {"lzma2:dict=1T", 0, "Invalid multiplier suffix (KiB, MiB, or GiB)", 12},
    {"lzma2:dict=1Mb", 0, "Invalid multiplier suffix (KiB, MiB, or GiB)", 13},
    {"lzma2:dict=8192 MiB", 0, "Unknown filter name", 16},
    {"lzma2:nice=4K", 0, "This option does not support any multiplier suffixes", 12},
    {"delta:dist=1x lzma2", 0, "This option does not support any multiplier suffixes", 12},
    {"lzma2:dict=4095", 0, "Value out of range", 11},
    {"lzma2:dict=1537MiB", 0, "Value out of range", 11},
    {"lzma2:dict=4GiB", 0, "Value out of range", 11},
    {"lzma2:nice=274", 0, "Value out of range", 11},
    {"lzma2:nice=1", 0, "Value out of range", 11},
    {"lzma2:lc=5", 0, "Value out of range", 9},
    {"lzma2:depth=4294967296", 0, "Value out of range", 12},
    {"lzma2:depth=99999999999999999999", 0, "Value out of range", 12},
    {"x86:start=4194304KiB lzma2", 0, "Value out of range", 10},
    // A start offset must be a multiple of the converter's instruction alignment.
    {"arm:start=1 lzma2", 0, "The start offset of this filter must be a multiple of 4", 10},
    {"arm64:start=6 lzma2", 0, "The start offset of this filter must be a multiple of 4", 12},
    {"powerpc:start=2 lzma2", 0, "The start offset of this filter must be a multiple of 4", 14},
    {"sparc:start=4095 lzma2", 0, "The start offset of this filter must be a multiple of 4", 12},
    {"armthumb:start=3 lzma2", 0, "The start offset of this filter must be a multiple of 2", 15},
    {"riscv:start=1 lzma2", 0, "The start offset of this filter must be a multiple of 2", 12},
    {"ia64:start=8 lzma2", 0, "The start offset of this filter must be a multiple of 16", 11},
    {"x86 arm:start=4,start=5 lzma2", 0, "The start offset of this filter must be a multiple of 4",
     22},
    {"delta:dist=0 lzma2", 0, "Value out of range", 11},
    {"delta:dist=257 lzma2", 0, "Value out of range", 11},
    {"lzma2:lc=3,lp=2", 0, "The sum of lc and lp must not exceed 4", 15},
    {"x86 lzma2:lc=4,lp=1,pb=0", 0, "The sum of lc and lp must not exceed 4", 24},
};

TEST(FilterString, BadStringsGiveTheirMessageAndPosition) {
    for (const bad_case &c : bad_cases) {
        SCOPED_TRACE(c.text);
        counting_allocator counter;
        const vuro_allocator allocator = counter.table();
        vuro_filter dest[VURO_FILTERS_MAX + 1];
        // The pattern stands for contents the caller had before. The parser must not write to dest
        // until the entire string is accepted, because a partial chain left behind would hold
        // pointers to records already released.
        std::memset(dest, 0xA5, sizeof(dest));
        int pos = -1;
        const char *msg = vuro_str_to_filters(c.text, &pos, dest, c.flags, &allocator);
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(pos, c.pos);
        // In "x86 arm:start=4,start=5 lzma2" the x86 filter is already read when arm fails, so the
        // cleanup has to cover earlier filters as well as the current one.
        EXPECT_TRUE(counter.live.empty()) << "left allocated after the failure";
        for (const vuro_filter &f : dest) {
            EXPECT_EQ(f.id, UINT64_C(0xA5A5A5A5A5A5A5A5)) << "the destination was changed";
        }
    }
}

TEST(FilterString, NullArgumentsAreRefused) {
    vuro_filter dest[VURO_FILTERS_MAX + 1];
    // Shows that the position is set to 0 even when the text is null; -1 would remain if the
    // parser returned before storing it.
    int pos = -1;
    EXPECT_STREQ(vuro_str_to_filters(nullptr, &pos, dest, 0, nullptr),
                 "Unexpected NULL pointer argument(s) to vuro_str_to_filters()");
    EXPECT_EQ(pos, 0);
    EXPECT_STREQ(vuro_str_to_filters("6", nullptr, nullptr, 0, nullptr),
                 "Unexpected NULL pointer argument(s) to vuro_str_to_filters()");
    // Without an error position the parser works the same.
    EXPECT_EQ(vuro_str_to_filters("6", nullptr, dest, 0, nullptr), nullptr);
    vuro_filters_free(dest, nullptr);
}

TEST(FilterString, EveryRecordComesFromTheCallersAllocator) {
    counting_allocator counter;
    const vuro_allocator allocator = counter.table();
    vuro_filter dest[VURO_FILTERS_MAX + 1];
    ASSERT_EQ(vuro_str_to_filters("x86 delta:dist=2 lzma2:preset=1", nullptr, dest, 0, &allocator),
              nullptr);
    EXPECT_EQ(counter.live.size(), 3u);
    // Expects one request per filter, of the size of its record type and in the order of the text.
    // The x86 filter has no options here and still gets a record.
    EXPECT_EQ(counter.sizes,
              (std::vector<size_t>{sizeof(vuro_options_bcj), sizeof(vuro_options_delta),
                                   sizeof(vuro_options_lzma)}));
    vuro_filters_free(dest, &allocator);
    EXPECT_TRUE(counter.live.empty());
}

TEST(FilterString, FailedAllocationsLeaveNothingBehind) {
    for (const char *text : {"6e", "x86 delta:dist=2 arm lzma2:preset=1"}) {
        // Fails one allocation further on each pass, until a parse succeeds because the failing
        // one lies beyond the last request. With one record per filter, the four-filter text fails
        // for 1 to 4 and ends the loop at 5.
        for (size_t fail_at = 1;; ++fail_at) {
            SCOPED_TRACE(std::string(text) + " failing allocation " + std::to_string(fail_at));
            // New for each pass, so that fail_at counts from the first allocation of this parse.
            counting_allocator counter;
            counter.fail_at = fail_at;
            const vuro_allocator allocator = counter.table();
            vuro_filter dest[VURO_FILTERS_MAX + 1];
            const char *msg = vuro_str_to_filters(text, nullptr, dest, 0, &allocator);
            if (msg == nullptr) {
                vuro_filters_free(dest, &allocator);
                EXPECT_TRUE(counter.live.empty());
                break;
            }
            EXPECT_STREQ(msg, "Memory allocation failed");
            EXPECT_TRUE(counter.live.empty());
        }
    }

    // Parsed with the default allocator, so the failing one below meets just the call under test.
    parsed_chain chain("x86 lzma2");
    for (int which = 0; which < 2; ++which) {
        counting_allocator counter;
        counter.fail_at = 1;
        const vuro_allocator allocator = counter.table();
        // A non-null start value proves that the functions themselves store null on failure.
        // Callers may then free text without looking at the status.
        char *text = reinterpret_cast<char *>(1);
        const vuro_ret ret =
            which == 0 ? vuro_str_from_filters(&text, chain.f, VURO_STR_ENCODER, &allocator)
                       : vuro_str_list_filters(&text, VURO_VLI_UNKNOWN, 0, &allocator);
        EXPECT_EQ(ret, VURO_MEM_ERROR);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(FilterString, PrintingRefusesWhatItCannotPrint) {
    vuro_options_lzma lzma{};
    ASSERT_FALSE(vuro_lzma_preset(&lzma, 6));
    vuro_options_delta delta{VURO_DELTA_TYPE_BYTE, 1, 0, 0, 0, 0, nullptr, nullptr};
    const vuro_filter empty[] = {{VURO_VLI_UNKNOWN, nullptr}};
    // Five entries, one above the limit of four. The case below passes flags 0 for it, so it is
    // refused although just names would be printed.
    const vuro_filter five[] = {{VURO_FILTER_X86, nullptr}, {VURO_FILTER_X86, nullptr},
                                {VURO_FILTER_X86, nullptr}, {VURO_FILTER_X86, nullptr},
                                {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter lzma1ext[] = {{VURO_FILTER_LZMA1EXT, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter delta_null[] = {
        {VURO_FILTER_DELTA, nullptr}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter lzma_null[] = {{VURO_FILTER_LZMA2, nullptr}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter good[] = {
        {VURO_FILTER_DELTA, &delta}, {VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    // Null pointers are caller errors (VURO_PROG_ERROR); a chain or flag that cannot be printed is
    // VURO_OPTIONS_ERROR. VURO_STR_ALL_FILTERS and VURO_STR_NO_VALIDATION belong to the parser, so
    // the printer refuses them even for a good chain.
    struct {
        const vuro_filter *chain;
        uint32_t flags;
        vuro_ret expected;
    } const cases[] = {
        {nullptr, 0, VURO_PROG_ERROR},
        {good, VURO_STR_ALL_FILTERS, VURO_OPTIONS_ERROR},
        {good, VURO_STR_NO_VALIDATION, VURO_OPTIONS_ERROR},
        {empty, 0, VURO_OPTIONS_ERROR},
        {five, 0, VURO_OPTIONS_ERROR},
        {lzma1ext, 0, VURO_OPTIONS_ERROR},
        {delta_null, VURO_STR_DECODER, VURO_OPTIONS_ERROR},
        {lzma_null, VURO_STR_ENCODER, VURO_OPTIONS_ERROR},
        // Only the names are needed without the option flags.
        {delta_null, 0, VURO_OK},
        {lzma_null, 0, VURO_OK},
    };
    for (const auto &c : cases) {
        char *text = reinterpret_cast<char *>(1);
        const vuro_ret ret = vuro_str_from_filters(&text, c.chain, c.flags, nullptr);
        EXPECT_EQ(ret, c.expected);
        if (ret == VURO_OK) {
            EXPECT_NE(text, nullptr);
            std::free(text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    EXPECT_EQ(vuro_str_from_filters(nullptr, good, 0, nullptr), VURO_PROG_ERROR);
}

// ---- Listing -----------------------------------------------------------------------------------

struct list_case {
    // VURO_VLI_UNKNOWN asks for the whole list; another id picks one filter.
    vuro_vli id;
    uint32_t flags;
    const char *listed;
};

// Names come in one line with spaces between them, but with an option flag each filter gets a line
// of its own. LZMA1 is left out of the full list unless VURO_STR_ALL_FILTERS is given, yet asking
// for it by id works without that flag. The start ranges do not show alignment: arm lists 0 to
// 4294967295 although the parser wants a multiple of 4.
const list_case list_cases[] = {
    {VURO_VLI_UNKNOWN, 0, "lzma2 x86 arm armthumb arm64 riscv powerpc ia64 sparc delta"},
    {VURO_VLI_UNKNOWN, VURO_STR_ALL_FILTERS,
     "lzma1 lzma2 x86 arm armthumb arm64 riscv powerpc ia64 sparc delta"},
    {VURO_VLI_UNKNOWN, VURO_STR_GETOPT_LONG,
     "--lzma2 --x86 --arm --armthumb --arm64 --riscv --powerpc --ia64 --sparc --delta"},
    {VURO_FILTER_LZMA2, VURO_STR_DECODER, "lzma2:preset=<0-9[e]>,dict=<4KiB-1536MiB>"},
    {VURO_FILTER_LZMA1, VURO_STR_DECODER,
     "lzma1:preset=<0-9[e]>,dict=<4KiB-1536MiB>,lc=<0-4>,lp=<0-4>,pb=<0-4>"},
    {VURO_FILTER_LZMA2, VURO_STR_ENCODER | VURO_STR_GETOPT_LONG,
     "--lzma2=preset=<0-9[e]>,dict=<4KiB-1536MiB>,lc=<0-4>,lp=<0-4>,pb=<0-4>,mode=<fast|normal>,"
     "nice=<2-273>,mf=<hc3|hc4|bt2|bt3|bt4>,depth=<0-4294967295>"},
    {VURO_FILTER_X86, VURO_STR_ENCODER, "x86:start=<0-4294967295>"},
    {VURO_FILTER_DELTA, VURO_STR_DECODER, "delta:dist=<1-256>"},
    {VURO_FILTER_SPARC, 0, "sparc"},
    {VURO_VLI_UNKNOWN, VURO_STR_DECODER,
     "lzma2:preset=<0-9[e]>,dict=<4KiB-1536MiB>\nx86:start=<0-4294967295>\n"
     "arm:start=<0-4294967295>\narmthumb:start=<0-4294967295>\narm64:start=<0-4294967295>\n"
     "riscv:start=<0-4294967295>\npowerpc:start=<0-4294967295>\nia64:start=<0-4294967295>\n"
     "sparc:start=<0-4294967295>\ndelta:dist=<1-256>"},
};

TEST(FilterString, ListsFiltersAndTheirOptions) {
    for (const list_case &c : list_cases) {
        SCOPED_TRACE(c.listed);
        char *text = nullptr;
        ASSERT_EQ(vuro_str_list_filters(&text, c.id, c.flags, nullptr), VURO_OK);
        EXPECT_STREQ(text, c.listed);
        std::free(text);
    }

    // VURO_STR_NO_SPACES is accepted when a chain is printed but not for a listing. LZMA1EXT has
    // no name in this text format, so it is refused like an unknown id.
    struct {
        vuro_vli id;
        uint32_t flags;
    } const refused[] = {
        {0x0C, 0},
        {VURO_FILTER_LZMA1EXT, 0},
        {VURO_VLI_UNKNOWN, VURO_STR_NO_SPACES},
        {VURO_VLI_UNKNOWN, VURO_STR_NO_VALIDATION},
    };
    for (const auto &c : refused) {
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(vuro_str_list_filters(&text, c.id, c.flags, nullptr), VURO_OPTIONS_ERROR);
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(vuro_str_list_filters(nullptr, VURO_VLI_UNKNOWN, 0, nullptr), VURO_PROG_ERROR);
}

// ---- Parsed chains in the encoder --------------------------------------------------------------

TEST(FilterString, ParsedChainsCompressAndDecompress) {
    // Random bytes compress badly on their own; the second copy gives matches at distance 3000,
    // well inside the smallest dictionary used, 64 KiB.
    const vuro_test::bytes data = vuro_test::random_bytes(3000, 5);
    vuro_test::bytes input(data);
    input.insert(input.end(), data.begin(), data.end()); // something to match
    for (const char *text :
         {"0", "1e", "x86:start=16 lzma2:preset=0,dict=64KiB", "delta:dist=7 lzma2:mode=fast",
          "arm64 armthumb riscv lzma2:lc=0,lp=4,pb=4,mf=bt2,nice=8,depth=3",
          "sparc powerpc ia64 lzma2:preset=2e,mf=hc4"}) {
        SCOPED_TRACE(text);
        parsed_chain chain(text);
        ASSERT_EQ(chain.msg, nullptr);
        // Sized by the library's bound for this input, so running out of output space cannot
        // explain a failure.
        vuro_test::bytes xz(vuro_stream_buffer_bound(input.size()));
        // Write position: 0 on entry, the number of bytes produced on return. The resize below
        // relies on it, as xz still has the full size of the bound and the decoder must not get
        // the unused tail.
        size_t xz_size = 0;
        ASSERT_EQ(vuro_stream_buffer_encode(chain.f, VURO_CHECK_CRC32, nullptr, input.data(),
                                            input.size(), xz.data(), &xz_size, xz.size()),
                  VURO_OK);
        xz.resize(xz_size);
        vuro_ret ret;
        // Decoding fills ret, so this line has to stay ahead of the check of ret.
        EXPECT_EQ(vuro_test::xz_buffer_decode(xz, &ret), input);
        EXPECT_EQ(ret, VURO_OK);
    }
}

} // namespace
