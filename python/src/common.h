// What the extension's parts share: raising the library's errors as VuroError, filter chains
// given from Python, and output collected straight into a bytes object.
#pragma once

#include <pybind11/pybind11.h>

#include <vuro.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace vuropy {

// The module's VuroError class, created when the module is initialised.
extern PyObject *vuro_error;

// Raises VuroError with the library's text for ret.
[[noreturn]] void raise_error(vuro_ret ret);
// Raises VuroError with a message of its own.
[[noreturn]] void raise_error(const std::string &message);

// The identifiers of the formats as Python sees them.
enum format_id : int {
    FORMAT_AUTO = 0,
    FORMAT_XZ = 1,
    FORMAT_ALONE = 2,
    FORMAT_RAW = 3,
    FORMAT_LZIP = 4
};
// Check value meaning "not known yet".
constexpr int CHECK_UNKNOWN = VURO_CHECK_ID_MAX + 1;

// A filter chain with room for the options of each filter, filled from a list of dicts or from
// the library's text syntax. It owns the options it points to.
class filter_chain {
  public:
    filter_chain();
    ~filter_chain();
    filter_chain(const filter_chain &) = delete;
    filter_chain &operator=(const filter_chain &) = delete;

    // Raises ValueError or TypeError for specifiers that make no chain.
    void load(py::handle filter_spec);
    const vuro_filter *filters() const { return filters_; }
    size_t size() const;
    // The LZMA options of the last filter, or null when it is not LZMA1 or LZMA2.
    vuro_options_lzma *last_lzma();

  private:
    void clear();
    vuro_filter filters_[VURO_FILTERS_MAX + 1];
};

// Output of a coder, written straight into a bytes object that grows as needed. Growing needs the
// GIL; coding between growths runs without it.
class output_bytes {
  public:
    explicit output_bytes(size_t limit);
    ~output_bytes();
    output_bytes(const output_bytes &) = delete;
    output_bytes &operator=(const output_bytes &) = delete;

    // Room after what has been written, at least one byte unless the limit is reached. With the
    // GIL held.
    void grow(size_t wanted = 0);
    uint8_t *next() { return base() + used_; }
    size_t room() const { return capacity_ - used_; }
    void commit(size_t n) { used_ += n; }
    size_t used() const { return used_; }
    bool full() const { return used_ >= limit_; }
    // The bytes written, shrunk to their size. With the GIL held.
    py::bytes finish();

  private:
    uint8_t *base();
    PyObject *obj_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    size_t limit_;
};

// A buffer-protocol view of a contiguous byte buffer; nothing is copied.
class input_view {
  public:
    explicit input_view(py::handle obj);
    ~input_view();
    input_view(const input_view &) = delete;
    input_view &operator=(const input_view &) = delete;
    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

  private:
    Py_buffer view_;
};

// Threads for a coder: the argument, or every usable processor for None.
uint32_t thread_count(py::handle threads);
// The memory limit for None: none.
uint64_t memlimit_of(py::handle memlimit);

void register_errors(py::module_ &m);
void register_filters(py::module_ &m);
void register_coders(py::module_ &m);
void register_files(py::module_ &m);

} // namespace vuropy
