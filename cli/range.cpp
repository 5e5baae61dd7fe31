// --range reads the file's Index first (the file-information decoder, a few small reads at the
// end of each Stream), then lets the seekable decoder say where to read: the Block holding the
// start of the range, and the next Stream's first Block when the range crosses into it. Every
// Block the range touches is decoded to its end, so that its check is verified as with -d: a
// range never succeeds with bytes that a full decompression would reject.
#include "range.h"

#include "coding.h"
#include "file_index.h"
#include "file_ops.h"
#include "messages.h"

#include <vuro.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cli {

void decode_range(const cli_options &opts, const std::string &file) {
    const std::string shown = display_name(file);
    int fd = -1;
    uint64_t size = 0;
    if (!open_seekable(file, shown, "random access", fd, size)) return;

    static constexpr uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    uint8_t head[6];
    if (size < 6 || !read_at(fd, 0, head, 6) || std::memcmp(head, xz_magic, 6) != 0) {
        error(shown, "--range works only with .xz files");
        close(fd);
        return;
    }
    vuro_index *index = read_xz_index(fd, size, opts.memlimit, shown);
    if (index == nullptr) {
        close(fd);
        return;
    }
    const uint64_t plain = vuro_index_uncompressed_size(index);
    if (opts.range_offset > plain) {
        error(shown, "--range starts at " + std::to_string(opts.range_offset) +
                         ", past the end of the data (" + std::to_string(plain) + " bytes)");
        vuro_index_end(index, nullptr);
        close(fd);
        return;
    }

    // -o FILE gets the range like any output file: complete under its name, or not at all.
    output_file out_file;
    int out_fd = STDOUT_FILENO;
    const bool to_file = opts.output && *opts.output != "-" && opts.op != operation::test;
    if (to_file) {
        if (!create_output(out_file, *opts.output, opts.force)) {
            vuro_index_end(index, nullptr);
            close(fd);
            return;
        }
        out_fd = out_file.fd;
    }

    vuro_stream strm = VURO_STREAM_INIT;
    vuro_ret ret = vuro_seekable_decoder(&strm, index, opts.range_offset, opts.range_length,
                                         opts.memlimit == 0 ? UINT64_MAX : opts.memlimit,
                                         VURO_TELL_UNSUPPORTED_CHECK | VURO_VERIFY_BLOCKS |
                                             (opts.ignore_check ? VURO_IGNORE_CHECK : 0));
    if (ret != VURO_OK) error(shown, describe(ret, true));
    constexpr size_t buf_size = 1 << 18;
    std::unique_ptr<uint8_t[]> in(new uint8_t[buf_size]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[buf_size]);
    const bool testing = opts.op == operation::test;
    uint64_t pos = 0;
    strm.next_out = out.get();
    strm.avail_out = buf_size;
    // Writes what the decoder produced; false after a write error (reported).
    auto flush = [&]() {
        const size_t n = buf_size - strm.avail_out;
        if (!testing && n > 0) {
            if (int err = write_all(out_fd, out.get(), n)) {
                error(to_file ? out_file.name : std::string("(stdout)"),
                      std::string("write error: ") + std::strerror(err));
                return false;
            }
        }
        strm.next_out = out.get();
        strm.avail_out = buf_size;
        return true;
    };
    while (ret == VURO_OK) {
        if (strm.avail_in == 0 && pos < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_size, size - pos));
            if (!read_at(fd, pos, in.get(), want)) {
                error(shown, errno == 0 ? std::string("unexpected end of input")
                                        : std::string("read error: ") + std::strerror(errno));
                break;
            }
            strm.next_in = in.get();
            strm.avail_in = want;
            pos += want;
        }
        ret = vuro_code(&strm, VURO_RUN);
        if (strm.avail_out == 0 && !flush()) {
            ret = VURO_BUF_ERROR;
            break;
        }
        switch (ret) {
        case VURO_OK:
            continue;
        case VURO_SEEK_NEEDED:
            pos = strm.seek_pos;
            strm.avail_in = 0;
            ret = VURO_OK;
            continue;
        case VURO_UNSUPPORTED_CHECK:
            warning(shown, describe(ret, true));
            ret = VURO_OK;
            continue;
        case VURO_STREAM_END:
            if (!flush()) ret = VURO_BUF_ERROR;
            break;
        case VURO_MEMLIMIT_ERROR:
            error(shown, "memory limit exceeded: needs " +
                             std::to_string((vuro_memusage(&strm) + (1 << 20) - 1) >> 20) +
                             " MiB (the limit is " + memlimit_text(opts.memlimit) + ")");
            break;
        default:
            error(shown, describe(ret, true));
            break;
        }
    }
    vuro_end(&strm);
    vuro_index_end(index, nullptr);
    if (to_file) {
        input_file in;
        in.name = file;
        if (fstat(fd, &in.st) != 0) std::memset(&in.st, 0, sizeof in.st);
        if (ret == VURO_STREAM_END)
            commit_output(out_file, in, opts.force, opts.sync);
        else
            abort_output(out_file);
    }
    close(fd);
}

} // namespace cli
