#include "coding.h"

#include "codec.h"
#include "messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

std::string mib_up(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20);
}

bool write_error(const coding_job &job, int err) {
    error(job.out_shown, std::string("write error: ") + std::strerror(err));
    return false;
}

bool all_zero(const uint8_t *data, size_t size) {
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// Sparse output: blocks of zeros are skipped with lseek, so the file system leaves holes;
// finish_output gives the file its full size when it ends in a hole.
constexpr size_t hole_block = 4096;

bool write_sparse(const coding_job &job, io_buffers &buf, const uint8_t *data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        size_t n = size - pos < hole_block ? size - pos : hole_block;
        if (all_zero(data + pos, n)) {
            size_t skip = n;
            while (pos + skip < size) {
                size_t m = size - pos - skip < hole_block ? size - pos - skip : hole_block;
                if (!all_zero(data + pos + skip, m)) break;
                skip += m;
            }
            if (lseek(job.out_fd, static_cast<off_t>(skip), SEEK_CUR) < 0)
                return write_error(job, errno);
            buf.ends_in_hole = true;
            pos += skip;
            continue;
        }
        size_t len = n;
        while (pos + len < size) {
            size_t m = size - pos - len < hole_block ? size - pos - len : hole_block;
            if (all_zero(data + pos + len, m)) break;
            len += m;
        }
        if (int err = write_all(job.out_fd, data + pos, len)) return write_error(job, err);
        buf.ends_in_hole = false;
        pos += len;
    }
    return true;
}

bool write_out(const coding_job &job, io_buffers &buf, const uint8_t *data, size_t size) {
    if (job.out_fd < 0 || size == 0) return true;
    if (job.sparse) return write_sparse(job, buf, data, size);
    if (int err = write_all(job.out_fd, data, size)) return write_error(job, err);
    return true;
}

// Writes what the coder has produced since the last write.
bool write_pending(const vuro_stream &strm, const coding_job &job, io_buffers &buf) {
    return write_out(job, buf, buf.out, io_buffers::size - strm.avail_out);
}

bool finish_output(const coding_job &job, io_buffers &buf) {
    if (!job.sparse || !buf.ends_in_hole) return true;
    off_t end = lseek(job.out_fd, 0, SEEK_CUR);
    if (end < 0 || ftruncate(job.out_fd, end) != 0) return write_error(job, errno);
    return true;
}

bool read_error(const std::string &shown) {
    error(shown, std::string("read error: ") + std::strerror(errno));
    return false;
}

constexpr uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

enum class after_stream { done, next_stream, failed };

// After a complete .xz Stream: skips Stream Padding (zero bytes in fours) and finds out whether
// another Stream follows. On next_stream the input at strm.next_in starts with its header.
after_stream next_xz_stream(vuro_stream &strm, const coding_job &job, io_buffers &buf,
                            vuro_action &action) {
    const std::string shown = display_name(job.in->name);
    uint64_t padding = 0;
    for (;;) {
        while (strm.avail_in > 0 && *strm.next_in == 0) {
            ++strm.next_in;
            --strm.avail_in;
            ++padding;
        }
        if (strm.avail_in > 0) break;
        if (action == VURO_FINISH) {
            buf.done_in += padding;
            if (padding % 4 == 0) return after_stream::done;
            error(shown, describe(VURO_DATA_ERROR, true));
            return after_stream::failed;
        }
        ptrdiff_t n = read_some(job.in->fd, buf.in, io_buffers::size);
        if (n < 0) {
            read_error(shown);
            return after_stream::failed;
        }
        strm.next_in = buf.in;
        strm.avail_in = static_cast<size_t>(n);
        if (n == 0) action = VURO_FINISH;
    }
    buf.done_in += padding;
    if (padding % 4 != 0) {
        error(shown, describe(VURO_DATA_ERROR, true));
        return after_stream::failed;
    }
    // Enough bytes to tell a Stream Header from garbage.
    if (strm.avail_in < sizeof xz_magic) {
        std::memmove(buf.in, strm.next_in, strm.avail_in);
        size_t have = strm.avail_in;
        while (have < sizeof xz_magic && action != VURO_FINISH) {
            ptrdiff_t n = read_some(job.in->fd, buf.in + have, io_buffers::size - have);
            if (n < 0) {
                read_error(shown);
                return after_stream::failed;
            }
            if (n == 0) action = VURO_FINISH;
            have += static_cast<size_t>(n);
        }
        strm.next_in = buf.in;
        strm.avail_in = have;
    }
    if (strm.avail_in < sizeof xz_magic ||
        std::memcmp(strm.next_in, xz_magic, sizeof xz_magic) != 0) {
        error(shown, "trailing garbage after the end of the compressed data");
        return after_stream::failed;
    }
    vuro_ret ret = start_decoder(strm, *job.opts, container::xz, job.memlimit);
    if (ret != VURO_OK) {
        error(shown, describe(ret, true));
        return after_stream::failed;
    }
    return after_stream::next_stream;
}

// What has been read and written so far, earlier .xz Streams included: the threaded coders
// count their workers' work in progress too, so that the meter moves while Blocks are being
// coded.
void update_meter(vuro_stream &strm, const coding_job &job, const io_buffers &buf) {
    uint64_t in = 0;
    uint64_t out = 0;
    vuro_get_progress(&strm, &in, &out);
    job.meter->update(buf.done_in + in, buf.done_out + out);
}

} // namespace

std::string memlimit_text(uint64_t limit) {
    // Rounding a limit of a few KiB up to "1 MiB" would hide why it was too small.
    if (limit % (1 << 20) == 0) return mib_up(limit) + " MiB";
    return human_size(limit);
}

std::string describe(vuro_ret ret, bool decoding) {
    // The library's texts, except where the command knows more about what went wrong.
    switch (ret) {
    case VURO_OPTIONS_ERROR:
        return decoding ? "the file uses options that this build does not support"
                        : "the compression options are not supported by this build";
    case VURO_BUF_ERROR:
        return decoding ? "unexpected end of input" : "internal error (no progress)";
    case VURO_PROG_ERROR:
        return "internal error (bug)";
    default:
        return vuro_ret_string(ret);
    }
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
    buf.done_in = 0;
    buf.done_out = 0;
    buf.ends_in_hole = false;
    strm.next_in = buf.in;
    strm.avail_in = buf.prefetched;
    strm.next_out = buf.out;
    strm.avail_out = io_buffers::size;
    vuro_action action = buf.in_eof ? VURO_FINISH : VURO_RUN;
    // With Blocks of a given size the input of the current Block is cut at its end; the rest is
    // held back until a full flush has closed the Block.
    uint64_t block_left = job.block_size;
    bool flushing = false;
    // On a decoding error everything decoded so far still goes out: on standard output it is
    // what can be saved of a damaged file (a file output is removed anyway).
    auto fail = [&](const std::string &text) {
        if (job.decoding) write_pending(strm, job, buf);
        error(shown, text);
        return false;
    };
    // After a seek the decoder often wants only a few bytes there (a trailer, a header) before
    // it seeks again: the first read is short.
    size_t read_size = io_buffers::size;
    for (;;) {
        if (strm.avail_in == 0 && action == VURO_RUN) {
            ptrdiff_t n = read_some(job.in->fd, buf.in, read_size);
            read_size = io_buffers::size;
            if (n < 0) return fail(std::string("read error: ") + std::strerror(errno));
            strm.next_in = buf.in;
            strm.avail_in = static_cast<size_t>(n);
            if (n == 0) action = VURO_FINISH;
            update_meter(strm, job, buf);
        }
        size_t held = 0;
        // (VURO_FINISH comes only once all input has been taken, so it never needs the cut.)
        if (job.block_size != 0 && action == VURO_RUN && strm.avail_in > block_left) {
            held = strm.avail_in - static_cast<size_t>(block_left);
            strm.avail_in = static_cast<size_t>(block_left);
        }
        const size_t offered = strm.avail_in;
        // A Block is closed once full and more input follows it; the last one by VURO_FINISH.
        if (job.block_size != 0 && block_left == 0 && held > 0) flushing = true;
        vuro_ret ret = vuro_code(&strm, flushing ? VURO_FULL_FLUSH : action);
        if (job.block_size != 0) {
            block_left -= offered - strm.avail_in;
            strm.avail_in += held;
            if (flushing && ret == VURO_STREAM_END) {
                flushing = false;
                block_left = job.block_size;
                ret = VURO_OK;
            }
        }
        if (strm.avail_out == 0 || ret == VURO_STREAM_END) {
            if (!write_pending(strm, job, buf)) return false;
            strm.next_out = buf.out;
            strm.avail_out = io_buffers::size;
            update_meter(strm, job, buf);
        }
        switch (ret) {
        case VURO_OK:
            update_meter(strm, job, buf);
            continue;
        case VURO_NO_CHECK:
        case VURO_GET_CHECK:
            continue;
        case VURO_SEEK_NEEDED:
            if (!job.seekable || lseek(job.in->fd, static_cast<off_t>(strm.seek_pos), SEEK_SET) < 0)
                return fail(describe(ret, job.decoding));
            strm.avail_in = 0;
            action = VURO_RUN;
            read_size = 16384;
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
            return fail(text);
        }
        case VURO_MEM_ERROR:
            // Blocks are buffered whole: a Block size beyond what memory holds is the limit hit.
            if (!job.decoding && job.block_size == 0 && job.opts != nullptr &&
                job.opts->block_size != 0)
                return fail("out of memory for Blocks of " + human_size(job.opts->block_size) +
                            " (--block-size)");
            return fail(describe(ret, job.decoding));
        default:
            return fail(describe(ret, job.decoding));
        }
        if (job.xz_streams) {
            buf.done_in += strm.total_in;
            buf.done_out += strm.total_out;
            if (job.single_stream) break;
            after_stream next = next_xz_stream(strm, job, buf, action);
            if (next == after_stream::failed) return false;
            if (next == after_stream::next_stream) continue;
            break;
        }
        buf.done_in += strm.total_in;
        buf.done_out += strm.total_out;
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
    return finish_output(job, buf);
}

bool copy_through(const coding_job &job, io_buffers &buf) {
    uint64_t total = buf.prefetched;
    if (!write_out(job, buf, buf.in, buf.prefetched)) return false;
    while (!buf.in_eof) {
        ptrdiff_t n = read_some(job.in->fd, buf.in, io_buffers::size);
        if (n < 0) {
            error(display_name(job.in->name), std::string("read error: ") + std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        if (!write_out(job, buf, buf.in, static_cast<size_t>(n))) return false;
        total += static_cast<uint64_t>(n);
        job.meter->update(total, total);
    }
    return true;
}

} // namespace cli
