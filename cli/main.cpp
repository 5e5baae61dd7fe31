// vuro: compress and decompress files in the .xz format with the vuro library.
#include "codec.h"
#include "coding.h"
#include "file_ops.h"
#include "messages.h"
#include "names.h"
#include "options.h"
#include "progress.h"

#include <vuro.h>

#include <fcntl.h>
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
    return opts.op != operation::test && (opts.to_stdout || file == "-");
}

// Refusals that concern the whole run rather than one file. False after an error message.
bool check_run(const cli_options &opts) {
    const bool compressing = opts.op == operation::compress;
    if (compressing) {
        container c = encode_container(opts);
        if (!encoder_available(c)) {
            error("", std::string("the .") + container_name(c) +
                          " format is not supported by this build");
            return false;
        }
    } else {
        bool any = false;
        for (container c : {container::xz, container::lzma, container::lzip, container::raw})
            any = any || decoder_available(c);
        container asked =
            opts.format == file_format::auto_detect ? container::xz : encode_container(opts);
        if (opts.format == file_format::auto_detect ? !any : !decoder_available(asked)) {
            error("", std::string("the .") + container_name(asked) +
                          " format is not supported by this build");
            return false;
        }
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
    const bool will_remove = !opts.keep && !to_stdout && !testing && file != "-";
    const std::string shown = display_name(file);

    std::string out_name;
    if (!to_stdout && !testing) {
        std::optional<std::string> name =
            compressing ? compressed_name(file, opts) : decompressed_name(file, opts);
        if (!name) return;
        out_name = *name;
    }

    input_file in;
    in.name = file;
    if (!open_input(in, opts, will_remove)) return;

    ctx.buf.prefetched = 0;
    ctx.buf.in_eof = false;
    vuro_stream strm = VURO_STREAM_INIT;
    vuro_ret ret = VURO_OK;
    bool pass_through = false;
    container c = encode_container(opts);
    if (compressing) {
        uint64_t need = UINT64_MAX;
        ret = start_encoder(strm, opts, need, bytes_left(in));
        if (ret == VURO_OK && opts.memlimit != 0 && need != UINT64_MAX && need > opts.memlimit) {
            error(shown, "memory limit exceeded: needs " +
                             std::to_string((need + (1 << 20) - 1) >> 20) + " MiB for preset " +
                             std::to_string(opts.level) + " (the limit is " +
                             memlimit_text(opts.memlimit) + ")");
            vuro_end(&strm);
            close_input(in);
            return;
        }
        if (ret == VURO_OK && get_verbosity() >= V_DEBUG)
            note(shown + ": " + container_name(c) + ", preset " + std::to_string(opts.level) +
                 (opts.extreme ? "e" : "") + ", check " + check_name(opts.check) +
                 (need != UINT64_MAX ? ", encoder memory " + human_size(need) : ""));
    } else {
        if (!prefetch(in, ctx.buf, detect_bytes)) {
            close_input(in);
            return;
        }
        c = detect_container(ctx.buf.in, ctx.buf.prefetched, opts);
        if (c == container::unknown && opts.to_stdout && opts.force && !testing &&
            opts.format == file_format::auto_detect) {
            pass_through = true;
        } else if (c == container::unknown || !decoder_available(c)) {
            error(shown, ctx.buf.prefetched == 0 && ctx.buf.in_eof ? "unexpected end of input"
                                                                   : "not in a supported format");
            close_input(in);
            return;
        } else {
            ret = start_decoder(strm, opts, c, opts.memlimit);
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
    job.raw = c == container::raw;
    job.memlimit = opts.memlimit;
    job.meter = &ctx.meter;
    ctx.meter.start(shown, in.size(), compressing, get_verbosity() >= V_VERBOSE);
    bool ok = pass_through ? copy_through(job, ctx.buf) : run_coder(strm, job, ctx.buf);
    if (!compressing && !pass_through && get_verbosity() >= V_DEBUG)
        note(shown + ": " + container_name(c) + ", decoder memory " +
             human_size(vuro_memusage(&strm)));
    uint64_t total_in = pass_through ? in.size() : strm.total_in;
    uint64_t total_out = pass_through ? in.size() : strm.total_out;
    vuro_end(&strm);
    ctx.meter.finish(total_in, total_out, ok);

    if (!ok) {
        if (!to_stdout && !testing) abort_output(out);
        close_input(in);
        return;
    }
    if (!to_stdout && !testing && !commit_output(out, in, opts.force)) {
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
    // would then go into an output file. Fill the gaps with /dev/null first.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd != fd) return cli::EXIT_ERROR;
    }
    cli::cli_options opts;
    if (std::optional<int> leave = cli::parse_options(argc, argv, opts)) return *leave;
    if (!cli::check_run(opts)) return cli::EXIT_ERROR;
    cli::install_signal_handlers();

    std::unique_ptr<uint8_t[]> in(new uint8_t[cli::io_buffers::size]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[cli::io_buffers::size]);
    cli::run_context ctx{opts, {}, {}};
    ctx.buf.in = in.get();
    ctx.buf.out = out.get();
    for (const std::string &file : opts.files)
        cli::process_file(ctx, file);

    if (opts.to_stdout || opts.files.back() == "-") {
        if (std::fflush(stdout) != 0 || close(STDOUT_FILENO) != 0) {
            if (errno != EBADF)
                cli::error("(stdout)", std::string("write error: ") + std::strerror(errno));
        }
    }
    return cli::exit_status();
}
