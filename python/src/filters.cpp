// Filter chains from Python: a list of dicts, each with an "id" and that filter's options, or a
// string in the library's filter syntax such as "x86 lzma2:preset=9e".
#include "common.h"

#include <cstdlib>
#include <cstring>

namespace vuropy {
namespace {

// Decides which ids carry a vuro_options_lzma. load() picks lzma_options() by this test and
// last_lzma() casts the stored pointer by it, so the two agree on the type behind the void
// pointer.
bool is_lzma(vuro_vli id) {
    return id == VURO_FILTER_LZMA1 || id == VURO_FILTER_LZMA2;
}

// The ids here share one options type, vuro_options_bcj. An id that no test in load() accepts is
// refused there as invalid, so a further BCJ filter has to be listed here before a dict can name
// it.
bool is_bcj(vuro_vli id) {
    switch (id) {
    case VURO_FILTER_X86:
    case VURO_FILTER_POWERPC:
    case VURO_FILTER_IA64:
    case VURO_FILTER_ARM:
    case VURO_FILTER_ARMTHUMB:
    case VURO_FILTER_SPARC:
    case VURO_FILTER_ARM64:
    case VURO_FILTER_RISCV:
        return true;
    default:
        return false;
    }
}

// Reads through a signed 64-bit type so that a negative number is seen and refused instead of
// wrapping: -1 raises ValueError, 4294967295 passes and 4294967296 raises.
uint32_t u32_value(py::handle value, const char *key) {
    const long long n = value.cast<long long>();
    if (n < 0 || n > UINT32_MAX)
        throw py::value_error(std::string("Value too large for ") + key + " field");
    return static_cast<uint32_t>(n);
}

// Options of LZMA1 or LZMA2: the preset first, then the fields given on top of it.
void *lzma_options(const py::dict &filter_spec) {
    // The preset is looked up by name before the loop, so its place in the dict doesn't matter:
    // {"dict_size": 65536, "preset": 6} still ends with a dict_size of 65536.
    uint32_t preset = VURO_PRESET_DEFAULT;
    if (filter_spec.contains("preset")) preset = u32_value(filter_spec["preset"], "preset");
    auto *o = static_cast<vuro_options_lzma *>(std::calloc(1, sizeof(vuro_options_lzma)));
    if (o == nullptr) throw std::bad_alloc();
    // vuro_lzma_preset returns true when it refuses the preset.
    if (vuro_lzma_preset(o, preset)) {
        std::free(o);
        throw py::value_error("Invalid compression preset: " + std::to_string(preset));
    }
    // Only types, the 32-bit range and key names are checked here; whether the values suit each
    // other is not.
    for (auto item : filter_spec) {
        const std::string key = py::str(item.first);
        const char *k = key.c_str();
        if (key == "id" || key == "preset") continue;
        try {
            const uint32_t v = u32_value(item.second, k);
            if (key == "dict_size")
                o->dict_size = v;
            else if (key == "lc")
                o->lc = v;
            else if (key == "lp")
                o->lp = v;
            else if (key == "pb")
                o->pb = v;
            else if (key == "mode")
                o->mode = static_cast<vuro_mode>(v);
            else if (key == "nice_len")
                o->nice_len = v;
            else if (key == "mf")
                o->mf = static_cast<vuro_match_finder>(v);
            else if (key == "depth")
                o->depth = v;
            else
                throw py::value_error("Invalid filter specifier for LZMA filter");
        } catch (...) {
            // Nothing owns the options until load() stores them in the chain, so a bad value or an
            // unknown key has to free them here before the exception goes on.
            std::free(o);
            throw;
        }
    }
    return o;
}

// The options are allocated after the loop, so a bad key or value can throw with nothing to free.
// Without "dist" the distance is 1, and its range beyond 32 bits is not checked here.
void *delta_options(const py::dict &filter_spec) {
    uint32_t dist = 1;
    for (auto item : filter_spec) {
        const std::string key = py::str(item.first);
        if (key == "id") continue;
        if (key != "dist") throw py::value_error("Invalid filter specifier for delta filter");
        dist = u32_value(item.second, "dist");
    }
    auto *o = static_cast<vuro_options_delta *>(std::calloc(1, sizeof(vuro_options_delta)));
    if (o == nullptr) throw std::bad_alloc();
    o->type = VURO_DELTA_TYPE_BYTE;
    o->dist = dist;
    return o;
}

// Built like delta_options(), allocating last. Without "start_offset" the offset is 0.
void *bcj_options(const py::dict &filter_spec) {
    uint32_t start = 0;
    for (auto item : filter_spec) {
        const std::string key = py::str(item.first);
        if (key == "id") continue;
        if (key != "start_offset") throw py::value_error("Invalid filter specifier for BCJ filter");
        start = u32_value(item.second, "start_offset");
    }
    auto *o = static_cast<vuro_options_bcj *>(std::calloc(1, sizeof(vuro_options_bcj)));
    if (o == nullptr) throw std::bad_alloc();
    o->start_offset = start;
    return o;
}

} // namespace

// Marks each slot as unused, the last one included, so that size() and clear() work on a chain
// that was never loaded.
filter_chain::filter_chain() {
    for (vuro_filter &f : filters_)
        f = {VURO_VLI_UNKNOWN, nullptr};
}

filter_chain::~filter_chain() {
    clear();
}

// The null allocator stands for the standard one, which is why the option builders use calloc and
// not new.
void filter_chain::clear() {
    vuro_filters_free(filters_, nullptr);
}

// Counts up to the first VURO_VLI_UNKNOWN, so an x86 filter followed by LZMA2 gives 2 and an empty
// chain gives 0.
size_t filter_chain::size() const {
    size_t n = 0;
    while (n < VURO_FILTERS_MAX && filters_[n].id != VURO_VLI_UNKNOWN)
        ++n;
    return n;
}

// The pointer leads into options the chain still owns: a caller may change them in place, but must
// not free them or keep them past the next load() or the chain's end.
vuro_options_lzma *filter_chain::last_lzma() {
    const size_t n = size();
    if (n == 0 || !is_lzma(filters_[n - 1].id)) return nullptr;
    return static_cast<vuro_options_lzma *>(filters_[n - 1].options);
}

// The old chain is dropped first, so an object can be loaded again, but a load that fails does not
// bring the earlier filters back.
void filter_chain::load(py::handle filter_spec) {
    clear();
    // A Python str is a sequence too, so it has to be recognised before the sequence test below.
    if (py::isinstance<py::str>(filter_spec)) {
        const std::string text = py::str(filter_spec);
        int pos = 0;
        const char *message =
            vuro_str_to_filters(text.c_str(), &pos, filters_, VURO_STR_ALL_FILTERS, nullptr);
        if (message != nullptr)
            throw py::value_error(std::string(message) + " at position " + std::to_string(pos) +
                                  " of filter string '" + text + "'");
        return;
    }
    // bytes also counts as a sequence; without its own test, b"" would pass as an empty chain.
    if (!py::isinstance<py::sequence>(filter_spec) || py::isinstance<py::bytes>(filter_spec))
        throw py::type_error("filters must be a sequence of dicts or a filter string");
    const py::sequence chain = py::reinterpret_borrow<py::sequence>(filter_spec);
    // Checked before anything is stored: filters_ has VURO_FILTERS_MAX + 1 slots, and the extra
    // one must stay free to end the chain.
    if (chain.size() > VURO_FILTERS_MAX)
        throw py::value_error("Too many filters: a chain holds at most 4");
    size_t n = 0;
    for (py::handle item : chain) {
        if (!py::isinstance<py::dict>(item))
            throw py::type_error("Filter specifier must be a dict or dict-like object");
        const py::dict d = py::reinterpret_borrow<py::dict>(item);
        if (!d.contains("id")) throw py::value_error("Filter specifier must have an \"id\" entry");
        const vuro_vli id = d["id"].cast<uint64_t>();
        void *options = nullptr;
        if (is_lzma(id))
            options = lzma_options(d);
        else if (id == VURO_FILTER_DELTA)
            options = delta_options(d);
        else if (is_bcj(id))
            options = bcj_options(d);
        else
            throw py::value_error("Invalid filter ID: " + std::to_string(id));
        // Stored at once, so that if a later item throws, the chain already owns these options and
        // frees them in its next clear() or its destructor.
        filters_[n++] = {id, options};
    }
}

void register_filters(py::module_ &m) {
    // The chain as the library prints it, with every option an encoder uses.
    m.def(
        "filters_to_string",
        [](py::handle filter_spec) {
            filter_chain chain;
            chain.load(filter_spec);
            char *text = nullptr;
            const vuro_ret ret =
                vuro_str_from_filters(&text, chain.filters(), VURO_STR_ENCODER, nullptr);
            if (ret != VURO_OK) raise_error(ret);
            // The text was allocated by the library with the standard allocator, so it is copied
            // into a std::string and then released with free.
            std::string result(text);
            std::free(text);
            return result;
        },
        py::arg("filters"));
}

} // namespace vuropy
