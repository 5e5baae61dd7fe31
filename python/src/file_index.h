// The combined Index of an .xz file, read through a Python callable that returns the bytes at an
// offset, and the decoding of single Blocks by random access.
#pragma once

#include "common.h"

#include <mutex>

namespace vuropy {

class file_index {
  public:
    // read_at(offset, size) returns up to size bytes of the file from offset.
    file_index(py::object read_at, uint64_t file_size, uint64_t memlimit);
    ~file_index();
    file_index(const file_index &) = delete;
    file_index &operator=(const file_index &) = delete;

    const vuro_index *index() const { return index_; }
    uint64_t file_size() const { return file_size_; }
    uint64_t uncompressed_size() const { return vuro_index_uncompressed_size(index_); }

    // Decodes the whole Block whose data starts at uncompressed_offset, from its bytes in the
    // file (compressed, read from compressed_offset), so that its check is verified.
    py::bytes decode_block(uint64_t uncompressed_offset, uint64_t uncompressed_size,
                           uint64_t compressed_offset, py::handle compressed);
    // Decodes several such Blocks, given as tuples (uncompressed_offset, uncompressed_size,
    // compressed_offset, compressed), on up to threads threads; a list of their data.
    py::list decode_blocks(py::list jobs, uint32_t threads);

  private:
    vuro_index *index_ = nullptr;
    uint64_t file_size_;
    uint64_t memlimit_;
    std::mutex mutex_;
};

void register_listing(py::module_ &m, py::class_<file_index> &cls);

} // namespace vuropy
