// English texts for the result codes, worded to follow a program's "name: file: " prefix.
#include "common.h"

extern "C" VURO_API const char *vuro_ret_string(vuro_ret ret) {
    // The value may be anything a caller stored, so it is compared as an integer.
    switch (static_cast<uint32_t>(ret)) {
    case VURO_OK:
        return "success";
    case VURO_STREAM_END:
        return "end of stream";
    case VURO_NO_CHECK:
        return "no integrity check; not verifying file integrity";
    case VURO_UNSUPPORTED_CHECK:
        return "unsupported type of integrity check; not verifying file integrity";
    case VURO_GET_CHECK:
        return "type of integrity check is known";
    case VURO_MEM_ERROR:
        return "out of memory";
    case VURO_MEMLIMIT_ERROR:
        return "memory usage limit reached";
    case VURO_FORMAT_ERROR:
        return "not in a supported format";
    case VURO_OPTIONS_ERROR:
        return "unsupported options";
    case VURO_DATA_ERROR:
        return "compressed data is corrupt";
    case VURO_BUF_ERROR:
        return "unexpected end of input or output buffer too small";
    case VURO_PROG_ERROR:
        return "invalid arguments or call order (programming error)";
    case VURO_SEEK_NEEDED:
        return "input must continue at another position";
    case VURO_TIMED_OUT:
        return "timed out";
    default:
        return "unknown result code";
    }
}
