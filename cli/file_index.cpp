#include "file_index.h"

#include "coding.h"
#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cli {

bool open_seekable(const std::string &name, const std::string &shown, const char *purpose, int &fd,
                   uint64_t &size) {
    if (name == "-") {
        // Standard input redirected from a file can be read by position like the file itself;
        // it is read as a whole, wherever its position is.
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    } else {
        // Non-blocking, so that a named pipe without a writer is refused rather than waited for.
        fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) {
        error(shown, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error(shown, std::string(purpose) + " needs a seekable file; this is not a regular file");
        close(fd);
        fd = -1;
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool read_at(int fd, uint64_t offset, uint8_t *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

vuro_index *read_xz_index(int fd, uint64_t size, uint64_t memlimit, const std::string &shown,
                          bool quiet) {
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_index *index = nullptr;
    vuro_ret ret =
        vuro_file_info_decoder(&strm, &index, memlimit == 0 ? UINT64_MAX : memlimit, size);
    if (ret != VURO_OK) {
        if (!quiet) error(shown, describe(ret, true));
        return nullptr;
    }
    // Small reads: the decoder reads backwards a few KiB at a time and seeks often.
    constexpr size_t chunk = 1 << 16;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    uint64_t pos = 0;
    while (true) {
        if (strm.avail_in == 0) {
            const size_t want =
                static_cast<size_t>(pos < size ? std::min<uint64_t>(chunk, size - pos) : 0);
            if (want > 0 && !read_at(fd, pos, buf.get(), want)) {
                if (!quiet)
                    error(shown, errno == 0 ? std::string("unexpected end of input")
                                            : std::string("read error: ") + std::strerror(errno));
                break;
            }
            strm.next_in = buf.get();
            strm.avail_in = want;
            pos += want;
        }
        ret = vuro_code(&strm, VURO_RUN);
        if (ret == VURO_OK) continue;
        if (ret == VURO_SEEK_NEEDED) {
            pos = strm.seek_pos;
            strm.avail_in = 0;
            continue;
        }
        if (ret == VURO_STREAM_END) break;
        if (quiet) {
            // Not reported: the caller goes another way.
        } else if (ret == VURO_MEMLIMIT_ERROR) {
            error(shown, "memory limit exceeded: needs " +
                             std::to_string((vuro_memusage(&strm) + (1 << 20) - 1) >> 20) +
                             " MiB (the limit is " + memlimit_text(memlimit) + ")");
        } else {
            error(shown, describe(ret, true));
        }
        break;
    }
    vuro_end(&strm);
    return index;
}

} // namespace cli
