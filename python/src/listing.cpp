// The Streams and Blocks of an .xz file's Index as plain tuples, from which the Python layer
// builds its listing objects.
#include "file_index.h"

namespace vuropy {
namespace {

int check_of_stream(const vuro_index_iter &it) {
    return it.stream.flags != nullptr ? int(it.stream.flags->check) : CHECK_UNKNOWN;
}

// (number, compressed_offset, compressed_size, uncompressed_offset, uncompressed_size, padding,
//  block_count, check) for each Stream.
py::list streams_of(const file_index &f) {
    py::list result;
    vuro_index_iter it;
    vuro_index_iter_init(&it, f.index());
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_STREAM))
        result.append(py::make_tuple(it.stream.number, it.stream.compressed_offset,
                                     it.stream.compressed_size, it.stream.uncompressed_offset,
                                     it.stream.uncompressed_size, it.stream.padding,
                                     it.stream.block_count, check_of_stream(it)));
    return result;
}

// (number_in_file, stream_number, number_in_stream, compressed_offset, total_size,
//  unpadded_size, uncompressed_offset, uncompressed_size, check) for each Block.
py::list blocks_of(const file_index &f) {
    py::list result;
    vuro_index_iter it;
    vuro_index_iter_init(&it, f.index());
    while (!vuro_index_iter_next(&it, VURO_INDEX_ITER_BLOCK))
        result.append(py::make_tuple(
            it.block.number_in_file, it.stream.number, it.block.number_in_stream,
            it.block.compressed_file_offset, it.block.total_size, it.block.unpadded_size,
            it.block.uncompressed_file_offset, it.block.uncompressed_size, check_of_stream(it)));
    return result;
}

} // namespace

void register_listing(py::module_ &, py::class_<file_index> &cls) {
    cls.def("streams", &streams_of).def("blocks", &blocks_of);
}

} // namespace vuropy
