/* Writes standard input as one .xz Stream from the single-threaded encoder, ending a Block every
 * BLOCK_SIZE bytes with a full flush: Blocks whose headers state no sizes, as a one-thread
 * encoder writes them, for the decoding benchmarks.
 * Usage: flushed_blocks PRESET BLOCK_SIZE < in > out */
#include <vuro.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: flushed_blocks PRESET BLOCK_SIZE < in > out\n");
        return 2;
    }
    const uint32_t preset = (uint32_t)strtoul(argv[1], NULL, 10);
    const size_t block_size = (size_t)strtoull(argv[2], NULL, 10);
    vuro_stream strm = VURO_STREAM_INIT;
    if (block_size == 0 || vuro_easy_encoder(&strm, preset, VURO_CHECK_CRC64) != VURO_OK) return 1;
    static uint8_t in[1 << 16];
    static uint8_t out[1 << 16];
    size_t in_block = 0;
    int eof = 0;
    vuro_action action = VURO_RUN;
    strm.next_out = out;
    strm.avail_out = sizeof out;
    for (;;) {
        if (strm.avail_in == 0 && !eof && action == VURO_RUN) {
            size_t want = block_size - in_block < sizeof in ? block_size - in_block : sizeof in;
            size_t n = fread(in, 1, want, stdin);
            strm.next_in = in;
            strm.avail_in = n;
            in_block += n;
            if (n == 0) {
                eof = 1;
                action = VURO_FINISH;
            } else if (in_block == block_size) {
                action = VURO_FULL_FLUSH;
            }
        }
        vuro_ret ret = vuro_code(&strm, action);
        if (strm.avail_out == 0 || ret == VURO_STREAM_END) {
            fwrite(out, 1, sizeof out - strm.avail_out, stdout);
            strm.next_out = out;
            strm.avail_out = sizeof out;
        }
        if (ret == VURO_STREAM_END) {
            if (action == VURO_FINISH) break;
            action = VURO_RUN;
            in_block = 0;
        } else if (ret != VURO_OK) {
            fprintf(stderr, "flushed_blocks: error %d\n", (int)ret);
            return 1;
        }
    }
    vuro_end(&strm);
    return fclose(stdout) == 0 ? 0 : 1;
}
