// Random access to .xz files: the Index is read once from the end of the file, and then any
// Block is decoded on its own from its bytes, whole, so that its check is verified.
#include "file_index.h"

#include <cstring>

namespace vuropy {
namespace {

// How much the Index reader asks for at a time: the end of a file holds the Index, the Stream
// Footer and usually the whole Index of every Stream.
constexpr size_t READ_CHUNK = size_t(64) << 10;

// The bytes the callable returned, kept alive while the decoder reads them.
struct chunk {
    py::object obj;
    const uint8_t *data = nullptr;
    size_t size = 0;

    void load(const py::object &read_at, uint64_t offset, size_t n) {
        obj = read_at(offset, n);
        if (!PyBytes_Check(obj.ptr())) obj = py::bytes(obj);
        data = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(obj.ptr()));
        size = static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()));
    }
};

} // namespace

file_index::file_index(py::object read_at, uint64_t file_size, uint64_t memlimit)
    : file_size_(file_size), memlimit_(memlimit) {
    vuro_stream s = VURO_STREAM_INIT;
    vuro_ret ret = vuro_file_info_decoder(&s, &index_, memlimit, file_size);
    if (ret != VURO_OK) raise_error(ret);
    chunk in;
    uint64_t offset = 0;
    in.load(read_at, offset, READ_CHUNK);
    s.next_in = in.data;
    s.avail_in = in.size;
    for (;;) {
        uint8_t unused;
        s.next_out = &unused;
        s.avail_out = 0;
        const uint64_t end = offset + in.size;
        ret = vuro_code(&s, end >= file_size ? VURO_FINISH : VURO_RUN);
        if (ret == VURO_STREAM_END) break;
        if (ret == VURO_SEEK_NEEDED) {
            offset = s.seek_pos;
        } else if (ret == VURO_OK && s.avail_in == 0) {
            offset = end;
        } else if (ret != VURO_OK) {
            vuro_end(&s);
            raise_error(ret);
        } else {
            continue;
        }
        in.load(read_at, offset, READ_CHUNK);
        s.next_in = in.data;
        s.avail_in = in.size;
        if (in.size == 0 && offset < file_size) {
            vuro_end(&s);
            raise_error(VURO_DATA_ERROR);
        }
    }
    vuro_end(&s);
}

file_index::~file_index() { vuro_index_end(index_, nullptr); }

py::bytes file_index::decode_block(uint64_t uncompressed_offset, uint64_t uncompressed_size,
                                   uint64_t compressed_offset, py::handle compressed) {
    input_view in(compressed);
    output_bytes out(uncompressed_size);
    out.grow(uncompressed_size);
    vuro_ret ret;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        vuro_stream s = VURO_STREAM_INIT;
        ret = vuro_seekable_decoder(&s, index_, uncompressed_offset, uncompressed_size, memlimit_,
                                    0);
        while (ret == VURO_OK) {
            s.next_out = out.next();
            s.avail_out = out.room();
            const size_t room = s.avail_out;
            ret = vuro_code(&s, VURO_FINISH);
            out.commit(room - s.avail_out);
            if (ret == VURO_SEEK_NEEDED) {
                // Only this Block is wanted, so only its own bytes may be asked for.
                if (s.seek_pos < compressed_offset ||
                    s.seek_pos - compressed_offset > in.size()) {
                    ret = VURO_DATA_ERROR;
                    break;
                }
                s.next_in = in.data() + (s.seek_pos - compressed_offset);
                s.avail_in = in.size() - (s.seek_pos - compressed_offset);
                ret = VURO_OK;
            }
        }
        vuro_end(&s);
    }
    if (ret != VURO_STREAM_END) raise_error(ret);
    return out.finish();
}

void register_files(py::module_ &m) {
    py::class_<file_index> cls(m, "FileIndex");
    cls.def(py::init<py::object, uint64_t, uint64_t>(), py::arg("read_at"), py::arg("file_size"),
            py::arg("memlimit") = UINT64_MAX)
        .def_property_readonly("file_size", &file_index::file_size)
        .def_property_readonly("uncompressed_size", &file_index::uncompressed_size)
        .def("decode_block", &file_index::decode_block, py::arg("uncompressed_offset"),
             py::arg("uncompressed_size"), py::arg("compressed_offset"), py::arg("compressed"));
    register_listing(m, cls);
}

} // namespace vuropy
