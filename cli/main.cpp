// vuro: compress and decompress files in the .xz format with the vuro library.
#include "codec.h"
#include "coding.h"
#include "file_ops.h"
#include "file_tree.h"
#include "list.h"
#include "filter_options.h"
#include "messages.h"
#include "names.h"
#include "options.h"
#include "range.h"
#include "progress.h"

#include <vuro.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace cli {
namespace {

struct run_context {
    const cli_options &opts;
    io_buffers buf;
    progress_meter meter;
};

const char *check_name(uint32_t check) {
    switch (check) {
    case 0:
        return "none";
    case 1:
        return "crc32";
    case 4:
        return "crc64";
    case 10:
        return "sha256";
    default:
        return "unknown";
    }
}

// Bytes still to be read from a regular file (standard input may have been read from already),
// UINT64_MAX when the input is not a regular file or its position is unknown.
uint64_t bytes_left(const input_file &in) {
    if (!S_ISREG(in.st.st_mode)) return UINT64_MAX;
    const off_t pos = lseek(in.fd, 0, SEEK_CUR);
    if (pos < 0 || pos > in.st.st_size) return UINT64_MAX;
    return static_cast<uint64_t>(in.st.st_size - pos);
}

bool writes_stdout(const cli_options &opts, const std::string &file) {
    return opts.op != operation::test && (opts.to_stdout || (file == "-" && !opts.output));
}

// Refusals that concern the whole run rather than one file. False after an error message.
bool check_run(const cli_options &opts) {
    const bool compressing = opts.op == operation::compress;
    if (compressing && encode_container(opts) == container::lzip) {
        error("", "compressing to lzip is not supported");
        return false;
    }
    bool any_stdout = false, any_stdin = false;
    for (const std::string &f : opts.files) {
        any_stdout = any_stdout || writes_stdout(opts, f);
        any_stdin = any_stdin || f == "-";
    }
    if (compressing && any_stdout && !opts.force && isatty(STDOUT_FILENO)) {
        error("", "compressed data not written to a terminal (use -f to force)");
        return false;
    }
    if (!compressing && any_stdin && !opts.force && isatty(STDIN_FILENO)) {
        error("", "compressed data not read from a terminal (use -f to force)");
        return false;
    }
    return true;
}

void process_file(run_context &ctx, const std::string &file) {
    const cli_options &opts = ctx.opts;
    const bool compressing = opts.op == operation::compress;
    const bool to_stdout = writes_stdout(opts, file);
    const bool testing = opts.op == operation::test;
    // -o names the output and keeps the input, as lzip and plzip do.
    const bool will_remove = !opts.keep && !to_stdout && !testing && file != "-" && !opts.output;
    const std::string shown = display_name(file);

    // Opened first, so that a missing file is reported as such and not by its name.
    input_file in;
    in.name = file;
    if (!open_input(in, opts, will_remove)) return;

    std::string out_name;
    if (!to_stdout && !testing && opts.output) {
        out_name = *opts.output;
        struct stat st;
        if (stat(out_name.c_str(), &st) == 0 && st.st_dev == in.st.st_dev &&
            st.st_ino == in.st.st_ino) {
            error(shown, "the output file '" + out_name + "' is the input file");
            close_input(in);
            return;
        }
    } else if (!to_stdout && !testing) {
        std::optional<std::string> name =
            compressing ? compressed_name(file, opts) : decompressed_name(file, opts);
        if (!name) {
            close_input(in);
            return;
        }
        out_name = *name;
    }

    ctx.buf.prefetched = 0;
    ctx.buf.in_eof = false;
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_ret ret = VURO_OK;
    bool pass_through = false;
    bool seekable = false;
    container c = encode_container(opts);
    if (compressing) {
        uint64_t need = UINT64_MAX;
        ret = start_encoder(strm, opts, need, bytes_left(in));
        if (ret == VURO_OK && opts.memlimit != 0 && need != UINT64_MAX && need > opts.memlimit) {
            error(shown, "memory limit exceeded: needs " +
                             std::to_string((need + (1 << 20) - 1) >> 20) + " MiB for " +
                             encoder_settings_name(opts) + " (the limit is " +
                             memlimit_text(opts.memlimit) + ")");
            vuro_end(&strm);
            close_input(in);
            return;
        }
        if (ret == VURO_OK && get_verbosity() >= V_DEBUG)
            note(shown + ": " + container_name(c) + ", " + encoder_settings_text(opts) +
                 ", check " + check_name(opts.check) +
                 (need != UINT64_MAX ? ", encoder memory " + human_size(need) : ""));
    } else {
        if (!prefetch(in, ctx.buf, detect_bytes)) {
            close_input(in);
            return;
        }
        c = detect_container(ctx.buf.in, ctx.buf.prefetched, opts);
        if (c == container::unknown && to_stdout && opts.force && !testing &&
            opts.format == file_format::auto_detect) {
            pass_through = true;
        } else if (c == container::unknown) {
            error(shown, ctx.buf.prefetched == 0 && ctx.buf.in_eof ? "unexpected end of input"
                                                                   : "not in a supported format");
            close_input(in);
            return;
        } else {
            ret = VURO_FORMAT_ERROR;
            // Read by position only when the data starts at the file's start (standard input
            // may have been read from before).
            if (S_ISREG(in.st.st_mode) &&
                lseek(in.fd, 0, SEEK_CUR) == static_cast<off_t>(ctx.buf.prefetched))
                ret = start_seekable_decoder(strm, opts, c, opts.memlimit, in.fd, in.size());
            seekable = ret == VURO_OK;
            if (!seekable) ret = start_decoder(strm, opts, c, opts.memlimit);
        }
    }
    if (ret != VURO_OK) {
        error(shown, describe(ret, !compressing));
        close_input(in);
        return;
    }

    output_file out;
    int out_fd = -1;
    if (to_stdout) {
        out_fd = STDOUT_FILENO;
    } else if (!testing) {
        if (!create_output(out, out_name, opts.force)) {
            vuro_end(&strm);
            close_input(in);
            return;
        }
        out_fd = out.fd;
    }

    coding_job job;
    job.in = &in;
    job.out_fd = out_fd;
    job.out_shown = to_stdout ? std::string("(stdout)") : out_name;
    job.decoding = !compressing;
    // .lzma data, like raw data, ends where its data says; without the detector, which refuses
    // what follows, the command checks that nothing does.
    job.raw =
        c == container::raw || (c == container::lzma && opts.format != file_format::auto_detect);
    job.memlimit = opts.memlimit;
    job.meter = &ctx.meter;
    job.sparse = !compressing && opts.sparse && !to_stdout && !testing;
    job.opts = &opts;
    job.xz_streams = !compressing && c == container::xz && !seekable;
    job.seekable = seekable;
    job.single_stream = opts.single_stream;
    // The threaded encoder cuts its own Blocks.
    if (compressing && c == container::xz && opts.threads == 1) job.block_size = opts.block_size;
    ctx.meter.start(shown, in.size(), compressing, get_verbosity() >= V_VERBOSE);
    bool ok = pass_through ? copy_through(job, ctx.buf) : run_coder(strm, job, ctx.buf);
    if (!compressing && !pass_through && get_verbosity() >= V_DEBUG)
        note(shown + ": " + container_name(c) + ", decoder memory " +
             human_size(vuro_memusage(&strm)));
    uint64_t total_in = pass_through ? in.size() : ctx.buf.done_in + (ok ? 0 : strm.total_in);
    uint64_t total_out = pass_through ? in.size() : ctx.buf.done_out + (ok ? 0 : strm.total_out);
    vuro_end(&strm);
    ctx.meter.finish(total_in, total_out, ok);

    if (!ok) {
        if (!to_stdout && !testing) abort_output(out);
        close_input(in);
        return;
    }
    if (!to_stdout && !testing && !commit_output(out, in, opts.force, opts.sync)) {
        close_input(in);
        return;
    }
    close_input(in);
    // Only now is the output complete, on disk and under its name.
    if (will_remove) remove_input(in);
}

} // namespace
} // namespace cli

int main(int argc, char **argv) {
    // With a standard descriptor closed, the next file opened would take its number: messages
    // would then go into an output file. Fill the gaps with /dev/null, opened the wrong way
    // round: a closed standard output must not swallow the data as if all was well, so every
    // read or write through a filled gap fails with EBADF and is reported like any I/O error.
    bool stdout_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (null_fd != fd) return cli::EXIT_ERROR;
        if (fd == STDOUT_FILENO) stdout_closed = true;
    }
    cli::cli_options opts;
    if (std::optional<int> leave = cli::parse_options(argc, argv, opts)) return *leave;
    if (opts.recursive) cli::expand_directories(opts);
    if (opts.output && opts.files.size() != 1) {
        cli::error("", "--output needs exactly one input file, not " +
                           std::to_string(opts.files.size()));
        return cli::EXIT_ERROR;
    }
    if (opts.op == cli::operation::list) {
        cli::list_files(opts);
        return cli::exit_status();
    }
    if (!cli::check_run(opts)) return cli::EXIT_ERROR;
    cli::install_signal_handlers();

    std::unique_ptr<uint8_t[]> in(new uint8_t[cli::io_buffers::size]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[cli::io_buffers::size]);
    cli::run_context ctx{opts, {}, {}};
    ctx.buf.in = in.get();
    ctx.buf.out = out.get();
    for (const std::string &file : opts.files) {
        if (opts.has_range)
            cli::decode_range(opts, file);
        else
            cli::process_file(ctx, file);
    }
    ctx.meter.print_totals();

    bool wrote_stdout = false;
    for (const std::string &file : opts.files)
        wrote_stdout = wrote_stdout || cli::writes_stdout(opts, file);
    if (wrote_stdout) {
        // Even an empty output was meant for a standard output that is not there.
        if (stdout_closed && cli::exit_status() != cli::EXIT_ERROR)
            cli::error("(stdout)", std::string("write error: ") + std::strerror(EBADF));
        else if (std::fflush(stdout) != 0 || close(STDOUT_FILENO) != 0)
            cli::error("(stdout)", std::string("write error: ") + std::strerror(errno));
    }
    return cli::exit_status();
}
