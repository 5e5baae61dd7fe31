// Compressor and Decompressor, incremental, and the one-call compress. Coding runs without the
// GIL, so that other Python threads go on meanwhile; a lock per object keeps two threads from
// using one coder at once.
#include "common.h"

#include <cstring>
#include <mutex>

namespace vuropy {
namespace {

// A handle and the lock that serialises the threads using it.
struct coder {
    vuro_stream strm = VURO_STREAM_INIT;
    std::mutex mutex;
    coder() = default;
    coder(const coder &) = delete;
    coder &operator=(const coder &) = delete;
    ~coder() { vuro_end(&strm); }
};

// Locks the coder's mutex without holding the GIL while waiting for it, so that a thread busy
// coding with the GIL released can finish.
class coder_lock {
  public:
    explicit coder_lock(coder &c) : lock_(c.mutex, std::defer_lock) {
        if (!lock_.try_lock()) {
            py::gil_scoped_release nogil;
            lock_.lock();
        }
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

// The caller's writable buffer as the output of run: it never grows, and is full once written.
class output_span {
  public:
    explicit output_span(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
    }
    ~output_span() { PyBuffer_Release(&view_); }
    output_span(const output_span &) = delete;
    output_span &operator=(const output_span &) = delete;

    void grow(size_t) {}
    uint8_t *next() { return static_cast<uint8_t *>(view_.buf) + used_; }
    size_t room() const { return static_cast<size_t>(view_.len) - used_; }
    void commit(size_t n) { used_ += n; }
    size_t used() const { return used_; }
    bool full() const { return room() == 0; }

  private:
    Py_buffer view_;
    size_t used_ = 0;
};

struct run_result {
    vuro_ret ret;   // VURO_OK, VURO_STREAM_END or VURO_BUF_ERROR (no progress possible)
    int check = -1; // the check a decoder reported, if it did
};

// Codes [in, in + size) into out until the input is used up and the coder makes no more progress,
// the output reaches its limit, or the coder reports the end. Without wait, a call that used up
// new input ends it: threaded coders then keep their workers' output for a later call instead of
// waiting for it, so that the caller can hand them more input meanwhile. Notices of the check
// are recorded and coding goes on; errors raise VuroError.
template <typename Output>
run_result run(vuro_stream &s, const uint8_t *in, size_t size, Output &out, vuro_action action,
               bool wait = true) {
    run_result result{VURO_OK};
    s.next_in = in;
    s.avail_in = size;
    for (;;) {
        if (out.room() == 0) {
            if (out.full()) break;
            // A first guess from the input's size saves most of the growing.
            out.grow(action == VURO_FINISH ? size / 2 + 4096 : size);
        }
        vuro_ret ret;
        {
            py::gil_scoped_release nogil;
            for (;;) {
                const size_t room = out.room();
                const size_t avail_in = s.avail_in;
                s.next_out = out.next();
                s.avail_out = room;
                ret = vuro_code(&s, action);
                out.commit(room - s.avail_out);
                if (ret != VURO_OK || s.avail_out == 0) break;
                if (!wait && avail_in != 0 && s.avail_in == 0) break;
                // With the input used up, a call that changed nothing means that all the
                // output there is for now is out; otherwise (threaded coders) ask again.
                if (action == VURO_RUN && s.avail_in == 0 && avail_in == 0 && s.avail_out == room)
                    break;
            }
        }
        switch (ret) {
        case VURO_OK:
            if (s.avail_out == 0) continue;
            break;
        case VURO_STREAM_END:
            result.ret = VURO_STREAM_END;
            break;
        case VURO_GET_CHECK:
        case VURO_NO_CHECK:
            result.check = vuro_get_check(&s);
            continue;
        case VURO_UNSUPPORTED_CHECK:
            continue;
        case VURO_BUF_ERROR:
            if (action == VURO_RUN) {
                result.ret = VURO_BUF_ERROR;
                break;
            }
            raise_error(ret);
        default:
            raise_error(ret);
        }
        break;
    }
    s.next_in = nullptr;
    s.next_out = nullptr;
    s.avail_out = 0;
    return result;
}

int check_of(int format, int check) {
    if (check == -1) return format == FORMAT_XZ ? VURO_CHECK_CRC64 : VURO_CHECK_NONE;
    if (format != FORMAT_XZ && check != VURO_CHECK_NONE)
        throw py::value_error("Integrity checks are only supported by FORMAT_XZ");
    if (check < 0 || check > VURO_CHECK_ID_MAX)
        throw py::value_error("Invalid integrity check: " + std::to_string(check));
    return check;
}

// The threaded .xz encoder, with fewer threads while its memory estimate exceeds a quarter of
// physical memory, as the command does; the output does not depend on the count.
vuro_ret start_threaded_encoder(vuro_stream &s, const vuro_filter *filters, int check,
                                uint32_t threads, uint64_t block_size) {
    vuro_mt mt;
    std::memset(&mt, 0, sizeof mt);
    mt.threads = threads;
    mt.block_size = block_size;
    mt.filters = filters;
    mt.check = static_cast<vuro_check>(check);
    const uint64_t limit = vuro_physmem() / 4;
    if (limit != 0)
        while (mt.threads > 1 && vuro_stream_encoder_mt_memusage(&mt) > limit)
            --mt.threads;
    return vuro_stream_encoder_mt(&s, &mt);
}

// Installs the encoder the arguments ask for. input_size, when known, fits a preset's dictionary
// to the data.
void start_encoder(vuro_stream &s, int format, int check, py::handle preset, py::handle filters,
                   py::handle threads, py::handle block_size, uint64_t input_size) {
    if (format != FORMAT_XZ && format != FORMAT_ALONE && format != FORMAT_RAW) {
        if (format == FORMAT_LZIP) throw py::value_error("FORMAT_LZIP can only be decompressed");
        throw py::value_error("Invalid container format: " + std::to_string(format));
    }
    check = check_of(format, check);
    if (!preset.is_none() && !filters.is_none())
        throw py::value_error("Cannot specify both preset and filter chain");
    if (format != FORMAT_XZ && (!threads.is_none() || !block_size.is_none()))
        throw py::value_error("threads and block_size apply to FORMAT_XZ only");
    if (format == FORMAT_RAW && filters.is_none())
        throw py::value_error("Must specify filters for FORMAT_RAW");

    filter_chain chain;
    vuro_options_lzma lzma;
    std::memset(&lzma, 0, sizeof lzma);
    vuro_filter preset_chain[2] = {{VURO_FILTER_LZMA2, &lzma}, {VURO_VLI_UNKNOWN, nullptr}};
    const vuro_filter *chosen = preset_chain;
    if (!filters.is_none()) {
        chain.load(filters);
        chosen = chain.filters();
    } else {
        const uint32_t p = preset.is_none() ? VURO_PRESET_DEFAULT : preset.cast<uint32_t>();
        if (vuro_lzma_preset(&lzma, p))
            raise_error("Invalid compression preset: " + std::to_string(p));
        lzma.dict_size = vuro_dict_size_fit(lzma.dict_size, input_size);
    }

    vuro_ret ret;
    switch (format) {
    case FORMAT_XZ: {
        uint64_t block = 0;
        if (!block_size.is_none()) {
            const long long b = block_size.cast<long long>();
            if (b < 1) throw py::value_error("block_size must be positive");
            block = static_cast<uint64_t>(b);
        }
        ret = start_threaded_encoder(s, chosen, check, thread_count(threads), block);
        break;
    }
    case FORMAT_ALONE: {
        const vuro_options_lzma *options = &lzma;
        if (!filters.is_none()) {
            if (chain.size() != 1 || chosen[0].id != VURO_FILTER_LZMA1)
                throw py::value_error(
                    "Invalid filter chain for FORMAT_ALONE - must be a single LZMA1 filter");
            options = chain.last_lzma();
        }
        ret = vuro_alone_encoder(&s, options);
        break;
    }
    default:
        ret = vuro_raw_encoder(&s, chosen);
        break;
    }
    if (ret != VURO_OK) raise_error(ret);
}

class compressor {
  public:
    compressor(int format, int check, py::handle preset, py::handle filters, py::handle threads,
               py::handle block_size) {
        start_encoder(coder_.strm, format, check, preset, filters, threads, block_size, UINT64_MAX);
    }

    py::bytes compress(py::handle data) {
        input_view in(data);
        coder_lock lock(coder_);
        if (flushed_) throw py::value_error("Compressor has been flushed");
        output_bytes out(SIZE_MAX);
        run(coder_.strm, in.data(), in.size(), out, VURO_RUN, false);
        return out.finish();
    }

    py::bytes flush() {
        coder_lock lock(coder_);
        if (flushed_) throw py::value_error("Repeated call to flush()");
        flushed_ = true;
        output_bytes out(SIZE_MAX);
        run(coder_.strm, nullptr, 0, out, VURO_FINISH);
        return out.finish();
    }

  private:
    coder coder_;
    bool flushed_ = false;
};

// Flags of the .xz and lzip decoders: report every check, so that `check` can be answered.
constexpr uint32_t DECODER_FLAGS = VURO_TELL_ANY_CHECK | VURO_TELL_NO_CHECK;

class decompressor {
  public:
    decompressor(int format, py::handle memlimit, py::handle filters, py::handle threads)
        : memlimit_(memlimit_of(memlimit)), threads_(thread_count(threads)) {
        if (format < FORMAT_AUTO || format > FORMAT_LZIP)
            throw py::value_error("Invalid container format: " + std::to_string(format));
        if (format == FORMAT_RAW && !memlimit.is_none())
            throw py::value_error("Cannot specify memory limit with FORMAT_RAW");
        if (format == FORMAT_RAW && filters.is_none())
            throw py::value_error("Must specify filters for FORMAT_RAW");
        if (format != FORMAT_RAW && !filters.is_none())
            throw py::value_error("Cannot specify filters except with FORMAT_RAW");
        if (format == FORMAT_RAW) {
            filter_chain chain;
            chain.load(filters);
            check(vuro_raw_decoder(&coder_.strm, chain.filters()));
            check_ = VURO_CHECK_NONE;
            started_ = true;
        } else if (format != FORMAT_AUTO) {
            start(format);
        }
    }

    py::bytes decompress(py::handle data, Py_ssize_t max_length, bool wait) {
        const size_t limit = max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
        output_bytes out(limit);
        decode(data, out, limit, wait);
        return out.finish();
    }

    // As decompress with max_length the buffer's size, writing into the buffer; the number of
    // bytes written.
    size_t decompress_into(py::handle data, py::handle buffer, bool wait) {
        output_span out(buffer);
        const size_t limit = out.room();
        decode(data, out, limit, wait);
        return out.used();
    }

    bool eof() const { return eof_; }
    bool needs_input() const { return needs_input_; }
    py::bytes unused_data() const { return unused_; }
    int check_type() const { return check_; }
    size_t input_pending() const { return pending_.size(); }

  private:
    template <typename Output> void decode(py::handle data, Output &out, size_t limit, bool wait) {
        input_view view(data);
        coder_lock lock(coder_);
        if (eof_) {
            PyErr_SetString(PyExc_EOFError, "Already at end of stream");
            throw py::error_already_set();
        }

        // Input left from an earlier call comes first; without any, the caller's buffer is
        // used as it is.
        const uint8_t *in = view.data();
        size_t in_size = view.size();
        if (!pending_.empty()) {
            pending_.insert(pending_.end(), in, in + in_size);
            in = pending_.data();
            in_size = pending_.size();
        }
        if (!started_ && in_size > 0) start(in[0] == 0xFD ? FORMAT_XZ : FORMAT_AUTO);

        size_t left = in_size;
        if (started_ && limit != 0) {
            const run_result r = run(coder_.strm, in, in_size, out, VURO_RUN, wait);
            left = coder_.strm.avail_in;
            coder_.strm.avail_in = 0;
            if (r.check >= 0) check_ = r.check;
            if (r.ret == VURO_STREAM_END) eof_ = true;
        }

        if (eof_) {
            needs_input_ = false;
            unused_ = py::bytes(reinterpret_cast<const char *>(in + in_size - left), left);
            pending_.clear();
        } else if (left == 0) {
            pending_.clear();
            // A full output may have more behind it that needs no further input.
            needs_input_ = !(limit != SIZE_MAX && out.used() >= limit);
        } else {
            std::vector<uint8_t> rest(in + in_size - left, in + in_size);
            pending_.swap(rest);
            needs_input_ = false;
        }
    }

    static void check(vuro_ret ret) {
        if (ret != VURO_OK) raise_error(ret);
    }

    void start(int format) {
        started_ = true;
        switch (format) {
        case FORMAT_XZ: {
            vuro_mt mt;
            std::memset(&mt, 0, sizeof mt);
            mt.flags = DECODER_FLAGS;
            mt.threads = threads_;
            mt.memlimit_stop = memlimit_;
            const uint64_t physical = vuro_physmem();
            mt.memlimit_threading = physical != 0 ? physical / 4 : uint64_t(1) << 30;
            if (mt.memlimit_threading > memlimit_) mt.memlimit_threading = memlimit_;
            check(vuro_stream_decoder_mt(&coder_.strm, &mt));
            break;
        }
        case FORMAT_ALONE:
            check(vuro_alone_decoder(&coder_.strm, memlimit_));
            check_ = VURO_CHECK_NONE;
            break;
        case FORMAT_LZIP:
            check(vuro_lzip_decoder(&coder_.strm, memlimit_, DECODER_FLAGS));
            break;
        default:
            check(vuro_auto_decoder(&coder_.strm, memlimit_, DECODER_FLAGS));
            break;
        }
    }

    coder coder_;
    uint64_t memlimit_;
    uint32_t threads_;
    bool started_ = false;
    bool eof_ = false;
    bool needs_input_ = true;
    int check_ = CHECK_UNKNOWN;
    std::vector<uint8_t> pending_;
    py::bytes unused_ = py::bytes("", 0);
};

} // namespace

void register_coders(py::module_ &m) {
    py::class_<compressor>(m, "Compressor")
        .def(py::init<int, int, py::handle, py::handle, py::handle, py::handle>(),
             py::arg("format") = int(FORMAT_XZ), py::arg("check") = -1,
             py::arg("preset") = py::none(), py::arg("filters") = py::none(),
             py::arg("threads") = py::none(), py::arg("block_size") = py::none())
        .def("compress", &compressor::compress, py::arg("data"))
        .def("flush", &compressor::flush);

    py::class_<decompressor>(m, "Decompressor")
        .def(py::init<int, py::handle, py::handle, py::handle>(),
             py::arg("format") = int(FORMAT_AUTO), py::arg("memlimit") = py::none(),
             py::arg("filters") = py::none(), py::arg("threads") = py::none())
        .def("decompress", &decompressor::decompress, py::arg("data"), py::arg("max_length") = -1,
             py::kw_only(), py::arg("wait") = true)
        // For readers: decodes into a writable buffer, as much as it holds.
        .def("_decompress_into", &decompressor::decompress_into, py::arg("data"), py::arg("buffer"),
             py::kw_only(), py::arg("wait") = true)
        .def_property_readonly("eof", &decompressor::eof)
        .def_property_readonly("needs_input", &decompressor::needs_input)
        .def_property_readonly("unused_data", &decompressor::unused_data)
        .def_property_readonly("check", &decompressor::check_type)
        // Input held for a later call: a reader that finds none gives the next input before
        // the output is drained, so that threaded decoding always has Blocks to work on.
        .def_property_readonly("_input_pending", &decompressor::input_pending);

    m.def(
        "compress",
        [](py::handle data, int format, int check, py::handle preset, py::handle filters,
           py::handle threads, py::handle block_size) {
            input_view in(data);
            coder c;
            start_encoder(c.strm, format, check, preset, filters, threads, block_size, in.size());
            output_bytes out(SIZE_MAX);
            run(c.strm, in.data(), in.size(), out, VURO_FINISH);
            return out.finish();
        },
        py::arg("data"), py::arg("format") = int(FORMAT_XZ), py::arg("check") = -1,
        py::arg("preset") = py::none(), py::arg("filters") = py::none(),
        py::arg("threads") = py::none(), py::arg("block_size") = py::none());
}

} // namespace vuropy
