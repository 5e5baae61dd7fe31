/*
 * Turns the names on the command line into a list of files by depth-first recursion.
 * expand_directories hands each real directory to walk and copies any other name, even one lstat
 * cannot find, through unchanged. walk appends to the shared list, so command-line order is kept
 * and a directory named twice is walked twice.
 */
#include "file_tree.h"

#include "messages.h"
#include "names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cli {
namespace {

void walk(const std::string &dir, const cli_options &opts, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        error(dir, std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0) error(dir, std::string("read error: ") + std::strerror(errno));
    const int dfd = dirfd(d);
    std::sort(names.begin(), names.end());
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const std::string &name : names) {
        struct stat st;
        const std::string path = prefix + name;
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error(path, std::strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            walk(path, opts, out);
        } else if (S_ISREG(st.st_mode)) {
            if (opts.op == operation::compress || has_compressed_suffix(path, opts))
                out.push_back(path);
        }
    }
    // Stays open until here because fstatat above looks names up relative to dfd, so each level of
    // recursion holds one descriptor.
    closedir(d);
}

} // namespace

void expand_directories(cli_options &opts) {
    std::vector<std::string> files;
    for (const std::string &f : opts.files) {
        struct stat st;
        // A directory given by a symbolic link is not followed either; open_input then says
        // what the name is.
        if (f != "-" && lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(f, opts, files);
        else
            files.push_back(f);
    }
    opts.files = std::move(files);
}

} // namespace cli
