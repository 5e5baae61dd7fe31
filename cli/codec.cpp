#include "codec.h"

#include "filter_options.h"
#include "coding.h"
#include "messages.h"

#include <cstring>

namespace cli {
namespace {

uint32_t preset_of(const cli_options &opts) {
    return opts.level | (opts.extreme ? VURO_PRESET_EXTREME : 0);
}

// The LZMA options of the chosen preset. False when the library cannot make them.
bool preset_options(const cli_options &opts, vuro_options_lzma &lzma) {
    std::memset(&lzma, 0, sizeof lzma);
    return !vuro_lzma_preset(&lzma, preset_of(opts));
}

// A chain of one LZMA2 filter with the preset's options.
struct lzma2_chain {
    vuro_options_lzma lzma;
    vuro_filter filters[2];
};

bool preset_options(const cli_options &opts, vuro_options_lzma &lzma, uint64_t input_size) {
    if (!preset_options(opts, lzma)) return false;
    // A file never needs more history than itself, and a smaller dictionary makes both directions
    // lighter.
    lzma.dict_size = vuro_dict_size_fit(lzma.dict_size, input_size);
    return true;
}

bool make_lzma2_chain(const cli_options &opts, lzma2_chain &chain,
                      uint64_t input_size = UINT64_MAX) {
    if (!preset_options(opts, chain.lzma, input_size)) return false;
    chain.filters[0] = {VURO_FILTER_LZMA2, &chain.lzma};
    chain.filters[1] = {VURO_VLI_UNKNOWN, nullptr};
    return true;
}

// Starts the threaded .xz encoder. The thread count (0: one per usable processor) is lowered
// until the memory estimate fits the -M limit, or a quarter of physical memory without one; one
// thread is always kept, and the output is the same whatever the count. memusage receives the
// estimate for the threads used.
vuro_ret start_threaded_encoder(vuro_stream &strm, const cli_options &opts,
                                const vuro_filter *filters, uint64_t &memusage,
                                uint64_t input_size) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.threads = opts.threads != 0 ? opts.threads : vuro_cputhreads();
    if (mt.threads == 0) mt.threads = 1;
    // A Block never holds more than the whole input, so a file of known size needs no buffers
    // beyond its own size however large the Blocks asked for: the file is one Block either way.
    mt.block_size = opts.block_size;
    if (mt.block_size > input_size) mt.block_size = input_size > 0 ? input_size : 1;
    mt.filters = filters;
    mt.check = static_cast<vuro_check>(opts.check);
    // The progress line is refreshed from vuro_code's returns, which must come now and then
    // even while every worker is busy.
    if (get_verbosity() >= V_VERBOSE) mt.timeout = 500;

    const uint64_t limit = opts.memlimit != 0 ? opts.memlimit : vuro_physmem() / 4;
    const uint32_t wanted = mt.threads;
    memusage = vuro_stream_encoder_mt_memusage(&mt);
    if (memusage != UINT64_MAX && limit != 0) {
        while (mt.threads > 1 && memusage > limit) {
            --mt.threads;
            memusage = vuro_stream_encoder_mt_memusage(&mt);
        }
    }
    // Even one thread over the limit is no reason to fail: what the caller checks against -M
    // is then the filter chain's own need, as for the single-threaded encoder.
    if (memusage != UINT64_MAX && limit != 0 && memusage > limit)
        memusage = vuro_raw_encoder_memusage(filters);
    static uint32_t reported = 0;
    if (mt.threads != wanted && reported != mt.threads) {
        reported = mt.threads;
        note("using " + std::to_string(mt.threads) + " of " + std::to_string(wanted) +
             " threads to stay within the memory limit of " + memlimit_text(limit));
    }
    return vuro_stream_encoder_mt(&strm, &mt);
}

// .xz Streams are decoded one at a time: the command itself goes on to the next one, so that it
// can tell trailing garbage from damage and stop after the first with --single-stream.
uint32_t decoder_flags(const cli_options &opts, container c) {
    uint32_t flags = VURO_TELL_UNSUPPORTED_CHECK;
    if (c != container::xz && !opts.single_stream) flags |= VURO_CONCATENATED;
    if (opts.ignore_check) flags |= VURO_IGNORE_CHECK;
    return flags;
}

} // namespace

const char *container_name(container c) {
    switch (c) {
    case container::xz:
        return "xz";
    case container::lzma:
        return "lzma";
    case container::lzip:
        return "lzip";
    case container::raw:
        return "raw";
    case container::unknown:
        break;
    }
    return "unknown";
}

std::string supported_formats() {
    // Every format but lzip is read and written; lzip is only read.
    return "xz lzma lzip (decode only) raw";
}

container encode_container(const cli_options &opts) {
    switch (opts.format) {
    case file_format::lzma:
        return container::lzma;
    case file_format::lzip:
        return container::lzip;
    case file_format::raw:
        return container::raw;
    case file_format::xz:
    case file_format::auto_detect:
        break;
    }
    return container::xz;
}

container detect_container(const uint8_t *head, size_t size, const cli_options &opts) {
    const vuro_container found = vuro_container_probe(head, size);
    switch (opts.format) {
    case file_format::raw:
        return container::raw;
    case file_format::lzma:
        return container::lzma; // no magic bytes to look at
    case file_format::xz:
        return found == VURO_CONTAINER_XZ ? container::xz : container::unknown;
    case file_format::lzip:
        return found == VURO_CONTAINER_LZIP ? container::lzip : container::unknown;
    case file_format::auto_detect:
        break;
    }
    switch (found) {
    case VURO_CONTAINER_XZ:
        return container::xz;
    case VURO_CONTAINER_LZIP:
        return container::lzip;
    case VURO_CONTAINER_LZMA:
        return container::lzma;
    case VURO_CONTAINER_UNKNOWN:
        break;
    }
    return container::unknown;
}

vuro_ret start_encoder(vuro_stream &strm, const cli_options &opts, uint64_t &memusage,
                       uint64_t input_size) {
    memusage = UINT64_MAX;
    container c = encode_container(opts);
    filter_chain custom;
    if (load_filter_chain(opts, custom)) {
        memusage = vuro_raw_encoder_memusage(custom.filters);
        if (c == container::xz) {
            if (opts.threads != 1)
                return start_threaded_encoder(strm, opts, custom.filters, memusage, input_size);
            return vuro_stream_encoder(&strm, custom.filters, static_cast<vuro_check>(opts.check));
        }
        if (c == container::raw) return vuro_raw_encoder(&strm, custom.filters);
        return VURO_OPTIONS_ERROR;
    }
    switch (c) {
    case container::xz: {
        lzma2_chain chain;
        if (!make_lzma2_chain(opts, chain, input_size)) return VURO_OPTIONS_ERROR;
        // Only an explicit -T1 gets the single-threaded encoder, so that the default output is
        // the same on every machine.
        if (opts.threads != 1)
            return start_threaded_encoder(strm, opts, chain.filters, memusage, input_size);
        memusage = vuro_raw_encoder_memusage(chain.filters);
        return vuro_stream_encoder(&strm, chain.filters, static_cast<vuro_check>(opts.check));
    }
    case container::lzma: {
        vuro_options_lzma lzma;
        if (!preset_options(opts, lzma, input_size)) return VURO_OPTIONS_ERROR;
        vuro_filter filters[2] = {{VURO_FILTER_LZMA1, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
        memusage = vuro_raw_encoder_memusage(filters);
        return vuro_alone_encoder(&strm, &lzma);
    }
    case container::raw: {
        lzma2_chain chain;
        if (!make_lzma2_chain(opts, chain, input_size)) return VURO_OPTIONS_ERROR;
        memusage = vuro_raw_encoder_memusage(chain.filters);
        return vuro_raw_encoder(&strm, chain.filters);
    }
    case container::lzip:
    case container::unknown:
        break;
    }
    return VURO_OPTIONS_ERROR;
}

uint32_t decoder_threads(const cli_options &opts) {
    const uint32_t threads = opts.threads != 0 ? opts.threads : vuro_cputhreads();
    return threads == 0 ? 1 : threads > VURO_THREADS_MAX ? VURO_THREADS_MAX : threads;
}

uint64_t threading_memlimit(const cli_options &opts) {
    const uint64_t physical = vuro_physmem();
    const uint64_t quarter = physical != 0 ? physical / 4 : uint64_t(1) << 30;
    return opts.memlimit != 0 && opts.memlimit < quarter ? opts.memlimit : quarter;
}

namespace {

// .xz is always decoded by the threaded decoder: it decodes Blocks without sizes in their
// headers on this thread, exactly as the single-threaded decoder would, and runs the others in
// parallel. -M is the hard limit; parallel decoding itself stays within a quarter of physical
// memory (and -M), beyond which Blocks are decoded one at a time rather than failing.
vuro_ret start_xz_decoder(vuro_stream &strm, const cli_options &opts, uint64_t limit) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.flags = decoder_flags(opts, container::xz);
    mt.threads = decoder_threads(opts);
    mt.memlimit_stop = limit;
    mt.memlimit_threading = threading_memlimit(opts);
    if (mt.memlimit_threading > limit) mt.memlimit_threading = limit;
    return vuro_stream_decoder_mt(&strm, &mt);
}

} // namespace

vuro_ret start_decoder(vuro_stream &strm, const cli_options &opts, container c, uint64_t memlimit) {
    const uint64_t limit = memlimit == 0 ? UINT64_MAX : memlimit;
    // The detector of the library knows the formats best; use it whenever the user did not
    // insist on one format.
    if (opts.format == file_format::auto_detect && c != container::raw && c != container::xz)
        return vuro_auto_decoder(&strm, limit, decoder_flags(opts, c));
    switch (c) {
    case container::xz:
        return start_xz_decoder(strm, opts, limit);
    case container::lzma:
        return vuro_alone_decoder(&strm, limit);
    case container::lzip:
        return vuro_lzip_decoder(&strm, limit, decoder_flags(opts, c));
    case container::raw: {
        // Raw data carries no header: the decoder takes its chain from the options, the
        // dictionary size from the preset unless a custom chain was given.
        filter_chain custom;
        if (load_filter_chain(opts, custom)) return vuro_raw_decoder(&strm, custom.filters);
        lzma2_chain chain;
        if (!make_lzma2_chain(opts, chain)) return VURO_OPTIONS_ERROR;
        return vuro_raw_decoder(&strm, chain.filters);
    }
    case container::unknown:
        break;
    }
    return VURO_FORMAT_ERROR;
}

} // namespace cli
