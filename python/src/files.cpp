// Random access to .xz files: the Index is read once from the end of the file, and then any
// Block is decoded on its own from its bytes, whole, so that its check is verified.
#include "file_index.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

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

file_index::~file_index() {
    vuro_index_end(index_, nullptr);
}

namespace {

// Decodes one Block, [uncompressed_offset, + uncompressed_size), from its bytes into out, which
// has room for all of it. Runs without the GIL.
vuro_ret decode_one(const vuro_index *index, uint64_t memlimit, uint64_t uncompressed_offset,
                    uint64_t uncompressed_size, uint64_t compressed_offset, const uint8_t *in,
                    size_t in_size, uint8_t *out) {
    vuro_stream s = VURO_STREAM_INIT;
    // The range is the whole Block, so it is decoded to its end and its check verified either
    // way; the flag says so to the decoder as well.
    vuro_ret ret = vuro_seekable_decoder(&s, index, uncompressed_offset, uncompressed_size,
                                         memlimit, VURO_VERIFY_BLOCKS);
    s.next_out = out;
    s.avail_out = uncompressed_size;
    while (ret == VURO_OK) {
        ret = vuro_code(&s, VURO_FINISH);
        if (ret == VURO_SEEK_NEEDED) {
            // Only this Block is wanted, so only its own bytes may be asked for.
            if (s.seek_pos < compressed_offset || s.seek_pos - compressed_offset > in_size) {
                ret = VURO_DATA_ERROR;
                break;
            }
            s.next_in = in + (s.seek_pos - compressed_offset);
            s.avail_in = in_size - (s.seek_pos - compressed_offset);
            ret = VURO_OK;
        }
    }
    vuro_end(&s);
    return ret == VURO_STREAM_END ? VURO_OK : ret;
}

// One Block to decode: where it is, its bytes, and the output made for it.
struct block_job {
    uint64_t uncompressed_offset;
    uint64_t uncompressed_size;
    uint64_t compressed_offset;
    std::unique_ptr<input_view> in;
    std::unique_ptr<output_bytes> out;
    vuro_ret ret = VURO_OK;
};

} // namespace

py::bytes file_index::decode_block(uint64_t uncompressed_offset, uint64_t uncompressed_size,
                                   uint64_t compressed_offset, py::handle compressed) {
    input_view in(compressed);
    output_bytes out(uncompressed_size);
    out.grow(uncompressed_size);
    vuro_ret ret;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        ret = decode_one(index_, memlimit_, uncompressed_offset, uncompressed_size,
                         compressed_offset, in.data(), in.size(), out.next());
    }
    if (ret != VURO_OK) raise_error(ret);
    out.commit(uncompressed_size);
    return out.finish();
}

py::list file_index::decode_blocks(py::list jobs_in, uint32_t threads) {
    std::vector<block_job> jobs(jobs_in.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        const py::tuple t = jobs_in[i].cast<py::tuple>();
        block_job &job = jobs[i];
        job.uncompressed_offset = t[0].cast<uint64_t>();
        job.uncompressed_size = t[1].cast<uint64_t>();
        job.compressed_offset = t[2].cast<uint64_t>();
        job.in = std::make_unique<input_view>(t[3]);
        job.out = std::make_unique<output_bytes>(job.uncompressed_size);
        job.out->grow(job.uncompressed_size);
    }
    if (threads < 1) threads = 1;
    if (threads > jobs.size()) threads = static_cast<uint32_t>(jobs.size());
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        std::atomic<size_t> next{0};
        // Each worker reads its own copy of the Index: a vuro_index is used by one thread at a
        // time.
        auto work = [&](const vuro_index *index) {
            for (;;) {
                const size_t i = next.fetch_add(1);
                if (i >= jobs.size()) break;
                block_job &job = jobs[i];
                job.ret = index == nullptr
                              ? VURO_MEM_ERROR
                              : decode_one(index, memlimit_, job.uncompressed_offset,
                                           job.uncompressed_size, job.compressed_offset,
                                           job.in->data(), job.in->size(), job.out->next());
            }
        };
        std::vector<vuro_index *> copies;
        std::vector<std::thread> workers;
        for (uint32_t t = 1; t < threads; ++t) {
            copies.push_back(vuro_index_dup(index_, nullptr));
            workers.emplace_back(work, copies.back());
        }
        work(index_);
        for (std::thread &w : workers)
            w.join();
        for (vuro_index *copy : copies)
            vuro_index_end(copy, nullptr);
    }
    py::list result;
    for (block_job &job : jobs) {
        if (job.ret != VURO_OK) raise_error(job.ret);
        job.out->commit(job.uncompressed_size);
        result.append(job.out->finish());
    }
    return result;
}

void register_files(py::module_ &m) {
    py::class_<file_index> cls(m, "FileIndex");
    cls.def(py::init<py::object, uint64_t, uint64_t>(), py::arg("read_at"), py::arg("file_size"),
            py::arg("memlimit") = UINT64_MAX)
        .def_property_readonly("file_size", &file_index::file_size)
        .def_property_readonly("uncompressed_size", &file_index::uncompressed_size)
        .def("decode_block", &file_index::decode_block, py::arg("uncompressed_offset"),
             py::arg("uncompressed_size"), py::arg("compressed_offset"), py::arg("compressed"))
        .def("decode_blocks", &file_index::decode_blocks, py::arg("jobs"), py::arg("threads"));
    register_listing(m, cls);
}

} // namespace vuropy
