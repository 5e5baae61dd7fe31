// The extension module vuro._vuro: the library's constants, VuroError, and the parts registered
// from the other files.
#include "common.h"

namespace vuropy {

// Null until register_errors() runs. It borrows the class from the static object there and must
// not be released through this pointer.
PyObject *vuro_error = nullptr;

// Sets Python's error first, because error_already_set picks up the pending error when
// constructed. This needs the GIL, so decode_block() and decode_blocks() keep their result codes
// and raise only after their GIL-free part.
void raise_error(vuro_ret ret) {
    PyErr_SetString(vuro_error, vuro_ret_string(ret));
    throw py::error_already_set();
}

void raise_error(const std::string &message) {
    PyErr_SetString(vuro_error, message.c_str());
    throw py::error_already_set();
}

// None never fails: a processor count of 0 becomes 1 and a count above VURO_THREADS_MAX is cut to
// it. An explicit number is not adjusted, so 0 raises ValueError.
uint32_t thread_count(py::handle threads) {
    if (threads.is_none()) {
        const uint32_t n = vuro_cputhreads();
        return n == 0 ? 1 : n > VURO_THREADS_MAX ? VURO_THREADS_MAX : n;
    }
    const long long n = threads.cast<long long>();
    if (n < 1 || n > VURO_THREADS_MAX)
        throw py::value_error("threads must be from 1 to " + std::to_string(VURO_THREADS_MAX));
    return static_cast<uint32_t>(n);
}

// None becomes UINT64_MAX. A number is read as signed so that -1 is refused instead of turning
// into a huge limit; 0 is passed on as it is.
uint64_t memlimit_of(py::handle memlimit) {
    if (memlimit.is_none()) return UINT64_MAX;
    const long long n = memlimit.cast<long long>();
    if (n < 0) throw py::value_error("memlimit must not be negative");
    return static_cast<uint64_t>(n);
}

// The static object keeps the exception class alive for as long as vuro_error points to it.
void register_errors(py::module_ &m) {
    static py::exception<void> error(m, "VuroError", PyExc_Exception);
    vuro_error = error.ptr();
}

} // namespace vuropy

PYBIND11_MODULE(_vuro, m) {
    using namespace vuropy;
    m.doc() = "Bindings of the vuro compression library";
    // Gives vuro_error its value before any function that may call raise_error() can be reached
    // from Python.
    register_errors(m);

    m.attr("FORMAT_AUTO") = int(FORMAT_AUTO);
    m.attr("FORMAT_XZ") = int(FORMAT_XZ);
    m.attr("FORMAT_ALONE") = int(FORMAT_ALONE);
    m.attr("FORMAT_RAW") = int(FORMAT_RAW);
    m.attr("FORMAT_LZIP") = int(FORMAT_LZIP);

    m.attr("CHECK_NONE") = int(VURO_CHECK_NONE);
    m.attr("CHECK_CRC32") = int(VURO_CHECK_CRC32);
    m.attr("CHECK_CRC64") = int(VURO_CHECK_CRC64);
    m.attr("CHECK_SHA256") = int(VURO_CHECK_SHA256);
    m.attr("CHECK_ID_MAX") = int(VURO_CHECK_ID_MAX);
    // One above the highest check id, so it can't be mistaken for a real check.
    m.attr("CHECK_UNKNOWN") = CHECK_UNKNOWN;

    // Filter ids are vuro_vli values, which load() reads back as uint64_t; py::int_ keeps one that
    // would not fit an int.
    m.attr("FILTER_LZMA1") = py::int_(VURO_FILTER_LZMA1);
    m.attr("FILTER_LZMA2") = py::int_(VURO_FILTER_LZMA2);
    m.attr("FILTER_DELTA") = py::int_(VURO_FILTER_DELTA);
    m.attr("FILTER_X86") = py::int_(VURO_FILTER_X86);
    m.attr("FILTER_POWERPC") = py::int_(VURO_FILTER_POWERPC);
    m.attr("FILTER_IA64") = py::int_(VURO_FILTER_IA64);
    m.attr("FILTER_ARM") = py::int_(VURO_FILTER_ARM);
    m.attr("FILTER_ARMTHUMB") = py::int_(VURO_FILTER_ARMTHUMB);
    m.attr("FILTER_SPARC") = py::int_(VURO_FILTER_SPARC);
    m.attr("FILTER_ARM64") = py::int_(VURO_FILTER_ARM64);
    m.attr("FILTER_RISCV") = py::int_(VURO_FILTER_RISCV);

    m.attr("MF_HC3") = int(VURO_MF_HC3);
    m.attr("MF_HC4") = int(VURO_MF_HC4);
    m.attr("MF_BT2") = int(VURO_MF_BT2);
    m.attr("MF_BT3") = int(VURO_MF_BT3);
    m.attr("MF_BT4") = int(VURO_MF_BT4);
    m.attr("MODE_FAST") = int(VURO_MODE_FAST);
    m.attr("MODE_NORMAL") = int(VURO_MODE_NORMAL);

    // Presets use the full unsigned 32-bit range in u32_value(), so they too go through py::int_
    // and not int.
    m.attr("PRESET_DEFAULT") = py::int_(VURO_PRESET_DEFAULT);
    m.attr("PRESET_EXTREME") = py::int_(VURO_PRESET_EXTREME);

    m.def(
        "is_check_supported",
        [](int check) {
            // The range is tested before the cast to vuro_check, so -1 and CHECK_UNKNOWN give
            // False without reaching the library.
            return check >= 0 && check <= VURO_CHECK_ID_MAX &&
                   vuro_check_is_supported(static_cast<vuro_check>(check));
        },
        py::arg("check"));
    m.def(
        "container_probe",
        [](py::handle data) {
            // The view holds the caller's buffer until the probe has read it, and its destructor
            // ends the hold.
            input_view in(data);
            return int(vuro_container_probe(in.data(), in.size()));
        },
        py::arg("data"));
    m.attr("CONTAINER_UNKNOWN") = int(VURO_CONTAINER_UNKNOWN);
    m.attr("CONTAINER_XZ") = int(VURO_CONTAINER_XZ);
    m.attr("CONTAINER_LZMA") = int(VURO_CONTAINER_LZMA);
    m.attr("CONTAINER_LZIP") = int(VURO_CONTAINER_LZIP);
    m.attr("CONTAINER_PROBE_BYTES") = int(VURO_CONTAINER_PROBE_BYTES);
    m.def("version", [] { return std::string(vuro_version_string()); });
    // How the library reports data that ends before its end, for the Python layer, which is
    // the one that finds out.
    m.attr("TRUNCATED_MESSAGE") = std::string(vuro_ret_string(VURO_BUF_ERROR));

    register_filters(m);
    register_coders(m);
    register_files(m);
}
