#include "coding.h"

#include "messages.h"

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

std::string mib_up(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20);
}

bool write_out(const coding_job &job, const uint8_t *data, size_t size) {
    if (job.out_fd < 0 || size == 0) return true;
    int err = write_all(job.out_fd, data, size);
    if (err == 0) return true;
    error(job.out_shown, std::string("write error: ") + std::strerror(err));
    return false;
}

// What the coder has read and written so far: the threaded coders count their workers' work
// in progress too, so that the meter moves while Blocks are being coded.
void update_meter(vuro_stream &strm, const coding_job &job) {
    uint64_t in = 0;
    uint64_t out = 0;
    vuro_get_progress(&strm, &in, &out);
    job.meter->update(in, out);
}

} // namespace

std::string memlimit_text(uint64_t limit) {
    // Rounding a limit of a few KiB up to "1 MiB" would hide why it was too small.
    if (limit % (1 << 20) == 0) return mib_up(limit) + " MiB";
    return human_size(limit);
}

std::string describe(vuro_ret ret, bool decoding) {
    switch (ret) {
    case VURO_MEM_ERROR:
        return "out of memory";
    case VURO_FORMAT_ERROR:
        return "not in a supported format";
    case VURO_OPTIONS_ERROR:
        return decoding ? "the file uses options that this build does not support"
                        : "the compression options are not supported by this build";
    case VURO_DATA_ERROR:
        return "compressed data is corrupt";
    case VURO_BUF_ERROR:
        return decoding ? "unexpected end of input" : "internal error (no progress)";
    case VURO_UNSUPPORTED_CHECK:
        return "unsupported type of integrity check; not verifying file integrity";
    case VURO_PROG_ERROR:
        return "internal error (bug)";
    default:
        break;
    }
    return "internal error (unexpected result " + std::to_string(static_cast<int>(ret)) + ")";
}

bool prefetch(input_file &in, io_buffers &buf, size_t want) {
    while (buf.prefetched < want && !buf.in_eof) {
        ptrdiff_t n = read_some(in.fd, buf.in + buf.prefetched, io_buffers::size - buf.prefetched);
        if (n < 0) {
            error(display_name(in.name), std::string("read error: ") + std::strerror(errno));
            return false;
        }
        if (n == 0) buf.in_eof = true;
        buf.prefetched += static_cast<size_t>(n);
    }
    return true;
}

bool run_coder(vuro_stream &strm, const coding_job &job, io_buffers &buf) {
    const std::string shown = display_name(job.in->name);
    strm.next_in = buf.in;
    strm.avail_in = buf.prefetched;
    strm.next_out = buf.out;
    strm.avail_out = io_buffers::size;
    vuro_action action = buf.in_eof ? VURO_FINISH : VURO_RUN;
    for (;;) {
        if (strm.avail_in == 0 && action == VURO_RUN) {
            ptrdiff_t n = read_some(job.in->fd, buf.in, io_buffers::size);
            if (n < 0) {
                error(shown, std::string("read error: ") + std::strerror(errno));
                return false;
            }
            strm.next_in = buf.in;
            strm.avail_in = static_cast<size_t>(n);
            if (n == 0) action = VURO_FINISH;
            update_meter(strm, job);
        }
        vuro_ret ret = vuro_code(&strm, action);
        if (strm.avail_out == 0 || ret == VURO_STREAM_END) {
            if (!write_out(job, buf.out, io_buffers::size - strm.avail_out)) return false;
            strm.next_out = buf.out;
            strm.avail_out = io_buffers::size;
            update_meter(strm, job);
        }
        switch (ret) {
        case VURO_OK:
            update_meter(strm, job);
            continue;
        case VURO_NO_CHECK:
        case VURO_GET_CHECK:
            continue;
        case VURO_UNSUPPORTED_CHECK:
            warning(shown, describe(ret, job.decoding));
            continue;
        case VURO_STREAM_END:
            break;
        case VURO_MEMLIMIT_ERROR: {
            std::string text =
                "memory limit exceeded: needs " + mib_up(vuro_memusage(&strm)) + " MiB";
            if (job.memlimit != 0) text += " (the limit is " + memlimit_text(job.memlimit) + ")";
            error(shown, text);
            return false;
        }
        default:
            error(shown, describe(ret, job.decoding));
            return false;
        }
        break;
    }
    if (job.raw && job.decoding) {
        // A raw stream ends where its data says; bytes after it are not ours to drop silently.
        bool extra = strm.avail_in > 0;
        if (!extra && action == VURO_RUN) {
            uint8_t probe[1];
            ptrdiff_t n = read_some(job.in->fd, probe, 1);
            extra = n > 0;
        }
        if (extra) {
            error(shown, "unexpected data after the end of the compressed data");
            return false;
        }
    }
    return true;
}

bool copy_through(const coding_job &job, io_buffers &buf) {
    uint64_t total = buf.prefetched;
    if (!write_out(job, buf.in, buf.prefetched)) return false;
    while (!buf.in_eof) {
        ptrdiff_t n = read_some(job.in->fd, buf.in, io_buffers::size);
        if (n < 0) {
            error(display_name(job.in->name), std::string("read error: ") + std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        if (!write_out(job, buf.in, static_cast<size_t>(n))) return false;
        total += static_cast<uint64_t>(n);
        job.meter->update(total, total);
    }
    return true;
}

} // namespace cli
