/*
 * Prints bytes [OFFSET, OFFSET + LENGTH) of the data in a .xz file without decoding what comes
 * before them: the file's Index is read first (a few small reads at its end), then only the
 * Blocks that hold the range are decoded. The library does no I/O; this program reads wherever
 * the decoders ask. Build and run:
 *     cc random_access.c $(pkg-config --cflags --libs vuro) -o random_access
 *     ./random_access FILE.xz OFFSET LENGTH
 */
#define _POSIX_C_SOURCE 200809L
#include <vuro.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* Runs an initialised decoder, serving its input from fd by position and writing its output to
 * standard output. */
static vuro_ret drive(vuro_stream *strm, int fd, uint64_t file_size) {
    static uint8_t in[65536], out[65536];
    uint64_t pos = 0;
    strm->next_out = out;
    strm->avail_out = sizeof out;
    for (;;) {
        if (strm->avail_in == 0 && pos < file_size) {
            ssize_t n = pread(fd, in, sizeof in, (off_t)pos);
            if (n <= 0) return VURO_DATA_ERROR;
            strm->next_in = in;
            strm->avail_in = (size_t)n;
            pos += (uint64_t)n;
        }
        vuro_ret ret = vuro_code(strm, VURO_RUN);
        if (strm->avail_out < sizeof out && (ret != VURO_OK || strm->avail_out == 0)) {
            fwrite(out, 1, sizeof out - strm->avail_out, stdout);
            strm->next_out = out;
            strm->avail_out = sizeof out;
        }
        if (ret == VURO_SEEK_NEEDED) {
            /* Go on from where the decoder wants to read. */
            pos = strm->seek_pos;
            strm->avail_in = 0;
        } else if (ret != VURO_OK) {
            return ret;
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s FILE.xz OFFSET LENGTH\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: cannot read it by position\n", argv[1]);
        return 1;
    }
    const uint64_t offset = strtoull(argv[2], NULL, 10);
    const uint64_t length = strtoull(argv[3], NULL, 10);

    /* First the Index of the whole file: every Stream and Block with their offsets. */
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_index *index = NULL;
    vuro_ret ret = vuro_file_info_decoder(&strm, &index, UINT64_MAX, (uint64_t)st.st_size);
    if (ret == VURO_OK) ret = drive(&strm, fd, (uint64_t)st.st_size);
    if (ret != VURO_STREAM_END) {
        fprintf(stderr, "%s: cannot read the Index (result %d)\n", argv[1], (int)ret);
        vuro_end(&strm);
        return 1;
    }

    /* Then the range; more ranges could follow with the same Index. */
    if (offset > vuro_index_uncompressed_size(index)) {
        fprintf(stderr, "%s: the data has only %llu bytes\n", argv[1],
                (unsigned long long)vuro_index_uncompressed_size(index));
        ret = VURO_PROG_ERROR;
    } else {
        ret = vuro_seekable_decoder(&strm, index, offset, length, UINT64_MAX, 0);
        if (ret == VURO_OK) ret = drive(&strm, fd, (uint64_t)st.st_size);
        if (ret != VURO_STREAM_END)
            fprintf(stderr, "%s: cannot decode the range (result %d)\n", argv[1], (int)ret);
    }
    vuro_end(&strm);
    vuro_index_end(index, NULL);
    close(fd);
    return ret == VURO_STREAM_END ? 0 : 1;
}
