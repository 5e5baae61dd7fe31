#include "file_ops.h"

#include "messages.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

// The temporary file of the output being written, for the signal handler. Written only while
// the signals are blocked.
char g_temp_path[4096];
volatile sig_atomic_t g_temp_set = 0;

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int sig) {
    if (g_temp_set) unlink(g_temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void set_temp_path(const std::string &path) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (path.empty() || path.size() >= sizeof g_temp_path) {
        g_temp_set = 0;
    } else {
        std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
        g_temp_set = 1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the renamed file's directory entry durable; failure only costs durability.
void sync_directory(const std::string &path) {
    int dfd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    fsync(dfd);
    close(dfd);
}

// rename() that does not replace an existing file: the check before compressing can be raced.
int rename_no_replace(const char *from, const char *to) {
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // File systems without renameat2 flags: a hard link fails on an existing name too.
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

} // namespace

int write_all(int fd, const uint8_t *buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

ptrdiff_t read_some(int fd, uint8_t *buf, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool open_input(input_file &in, const cli_options &opts, bool will_remove) {
    const std::string shown = display_name(in.name);
    if (in.is_stdin()) {
        in.fd = STDIN_FILENO;
        if (fstat(in.fd, &in.st) != 0) std::memset(&in.st, 0, sizeof in.st);
        return true;
    }
    // Nothing on disk is replaced when the output goes to stdout, nowhere (-t) or to the file
    // -o names: then links and special files are read like any file.
    const bool no_file_output = opts.to_stdout || opts.op == operation::test || opts.output;
    // A symbolic link is followed only when asked to (-f) or when nothing is replaced.
    const bool follow = opts.force || no_file_output;
    // O_NONBLOCK so that opening a FIFO without a writer does not hang; cleared below.
    int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    in.fd = open(in.name.c_str(), flags);
    if (in.fd < 0) {
        int err = errno;
        struct stat lst;
        if (!follow && (err == ELOOP || err == EMLINK) && lstat(in.name.c_str(), &lst) == 0 &&
            S_ISLNK(lst.st_mode)) {
            warning(shown, "is a symbolic link, skipping");
        } else {
            error(shown, errno_text(err));
        }
        return false;
    }
    if (fstat(in.fd, &in.st) != 0) {
        error(shown, errno_text(errno));
        close_input(in);
        return false;
    }
    struct stat lst;
    in.via_link = follow && lstat(in.name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    const char *refusal = nullptr;
    std::string refusal_text;
    if (S_ISDIR(in.st.st_mode)) {
        refusal = "is a directory, skipping";
    } else if (!S_ISREG(in.st.st_mode) && !no_file_output) {
        refusal = "is not a regular file, skipping";
    } else if (will_remove && !opts.force && S_ISREG(in.st.st_mode)) {
        if (in.st.st_mode & (S_ISUID | S_ISGID)) {
            refusal = "file has setuid or setgid bit set, skipping";
        } else if (in.st.st_mode & S_ISVTX) {
            refusal = "file has sticky bit set, skipping";
        } else if (in.st.st_nlink > 1) {
            refusal_text = "input file has " + std::to_string(in.st.st_nlink - 1) +
                           " other hard link(s), skipping";
        }
    }
    // Compressed data typed at a terminal is a mistake: the same rule as for standard input.
    if (refusal == nullptr && opts.op != operation::compress && !opts.force && isatty(in.fd)) {
        error(shown, "compressed data not read from a terminal (use -f to force)");
        close_input(in);
        return false;
    }
    if (refusal != nullptr || !refusal_text.empty()) {
        warning(shown, refusal != nullptr ? refusal : refusal_text);
        close_input(in);
        return false;
    }
    if (S_ISFIFO(in.st.st_mode)) {
        // A FIFO opened without blocking reads as empty until its writer arrives: open it
        // again, now waiting for the writer like any reader of a pipe, and make sure it is
        // still the same FIFO.
        int fd = open(in.name.c_str(), (flags & ~O_NONBLOCK));
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != in.st.st_dev ||
            st.st_ino != in.st.st_ino) {
            error(shown, fd < 0 ? errno_text(errno) : "file changed while it was opened");
            if (fd >= 0) close(fd);
            close_input(in);
            return false;
        }
        close(in.fd);
        in.fd = fd;
        return true;
    }
    int fl = fcntl(in.fd, F_GETFL);
    if (fl >= 0) fcntl(in.fd, F_SETFL, fl & ~O_NONBLOCK);
    return true;
}

void close_input(input_file &in) {
    if (in.fd > STDIN_FILENO) close(in.fd);
    in.fd = -1;
}

void remove_input(const input_file &in) {
    if (in.is_stdin()) return;
    struct stat now;
    // Someone may have replaced the file while it was read: then leave the new one alone. A
    // symbolic link read with -f is compared through the link; unlink() then removes the link,
    // never its target.
    int rc = in.via_link ? stat(in.name.c_str(), &now) : lstat(in.name.c_str(), &now);
    if (rc != 0 || now.st_dev != in.st.st_dev || now.st_ino != in.st.st_ino) {
        warning(in.name, "file changed while it was read; not removing it");
        return;
    }
    if (unlink(in.name.c_str()) != 0) warning(in.name, "cannot remove: " + errno_text(errno));
}

bool create_output(output_file &out, const std::string &name, bool force) {
    out.name = name;
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) {
        if (!force) {
            error(name, "file exists; use -f to overwrite it");
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            error(name, "is a directory");
            return false;
        }
    }
    std::string base = base_of(name);
    std::string dir = directory_of(name);
    // Find out now, not after all the work, that the final name cannot exist.
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (name_max > 0 && base.size() > static_cast<size_t>(name_max)) {
        error(name, "cannot create the output file: " + errno_text(ENAMETOOLONG));
        return false;
    }
    if (base.size() > 200) base.resize(200);
    std::string templ =
        (dir == "." && name.find('/') == std::string::npos ? std::string() : dir + "/") + "." +
        base + ".XXXXXX";
    std::string buf = templ;
    // mkostemp opens with O_EXCL and mode 0600: nobody else can read the data before it is
    // complete and has the input's permissions.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        out.fd = fd;
        out.temp_name = buf;
        set_temp_path(out.temp_name);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        error(name, "cannot create the output file: " + errno_text(err));
        return false;
    }
    return true;
}

void abort_output(output_file &out) {
    if (out.fd >= 0) close(out.fd);
    out.fd = -1;
    if (!out.temp_name.empty()) unlink(out.temp_name.c_str());
    out.temp_name.clear();
    set_temp_path("");
}

bool commit_output(output_file &out, const input_file &in, bool force, bool sync) {
    if (!in.is_stdin() && S_ISREG(in.st.st_mode)) {
        mode_t mode = in.st.st_mode & 0777;
        // The owner can only be kept by root; the group when the user is in it. A file in
        // another group must not give that group's permissions to the user's own group.
        if (fchown(out.fd, in.st.st_uid, in.st.st_gid) != 0 &&
            fchown(out.fd, static_cast<uid_t>(-1), in.st.st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_IRWXG);
        if (fchmod(out.fd, mode) != 0) warning(out.name, "cannot set the permissions");
        const struct timespec times[2] = {in.st.st_atim, in.st.st_mtim};
        if (futimens(out.fd, times) != 0) warning(out.name, "cannot set the file times");
    }
    if (sync && fsync(out.fd) != 0 && errno != EINVAL && errno != EROFS) {
        error(out.name, "write error: " + errno_text(errno));
        abort_output(out);
        return false;
    }
    if (close(out.fd) != 0) {
        out.fd = -1;
        error(out.name, "write error: " + errno_text(errno));
        abort_output(out);
        return false;
    }
    out.fd = -1;
    int rc = force ? rename(out.temp_name.c_str(), out.name.c_str())
                   : rename_no_replace(out.temp_name.c_str(), out.name.c_str());
    if (rc != 0) {
        int err = errno;
        error(out.name, err == EEXIST ? std::string("file exists; use -f to overwrite it")
                                      : "cannot rename the output file: " + errno_text(err));
        abort_output(out);
        return false;
    }
    out.temp_name.clear();
    set_temp_path("");
    if (sync) sync_directory(out.name);
    return true;
}

void install_signal_handlers() {
    for (int sig : cleanup_signals) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigfillset(&sa.sa_mask);
        struct sigaction old {};
        // Signals ignored by the parent (nohup, background jobs) stay ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    // Beyond the file size limit, write() should fail with EFBIG and be reported, not kill us
    // with the temporary file left behind.
    signal(SIGXFSZ, SIG_IGN);
}

bool read_name_list(const std::string &path, char end, std::vector<std::string> &names) {
    const bool from_stdin = path == "-";
    const std::string shown = from_stdin ? "(stdin)" : path;
    FILE *f = from_stdin ? stdin : std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        error(shown, std::strerror(errno));
        return false;
    }
    std::string name;
    bool ok = true;
    for (;;) {
        int ch = std::getc(f);
        if (ch == EOF || ch == static_cast<unsigned char>(end)) {
            if (name == "-" && from_stdin) {
                error(shown, "'-' cannot be read: the names come from standard input");
                ok = false;
            } else if (!name.empty()) {
                names.push_back(name);
            }
            name.clear();
            if (ch == EOF) break;
        } else {
            name += static_cast<char>(ch);
        }
    }
    if (std::ferror(f)) {
        error(shown, std::string("read error: ") + std::strerror(errno));
        ok = false;
    }
    if (!from_stdin) std::fclose(f);
    return ok;
}

} // namespace cli
