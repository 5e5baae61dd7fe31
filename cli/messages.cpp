/*
 * Keeps the message prefix, the verbosity and the exit status of the run, and writes diagnostics
 * to stderr. An error or warning records its status before the verbosity is tested, so a message
 * that -q hides still counts in exit_status().
 */
#include "messages.h"

#include <cstdio>
#include <cstring>

namespace cli {
namespace {
const char *g_program = "vuro";
int g_verbosity = V_WARNING;
int g_status = EXIT_OK;

void print(const std::string &name, const std::string &text) {
    // One write per message, so that a message is not split by progress output.
    std::string line = g_program;
    line += ": ";
    if (!name.empty()) {
        line += name;
        line += ": ";
    }
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
} // namespace

void set_program_name(const char *argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return;
    const char *slash = std::strrchr(argv0, '/');
    // Points into argv0 without copying it, so that string must outlive later messages;
    // "/usr/bin/vuro" gives "vuro".
    g_program = slash != nullptr ? slash + 1 : argv0;
}

const char *program_name() {
    return g_program;
}
void set_verbosity(int level) {
    g_verbosity = level;
}
int get_verbosity() {
    return g_verbosity;
}

void error(const std::string &name, const std::string &text) {
    g_status = EXIT_ERROR;
    if (g_verbosity >= V_ERROR) print(name, text);
}

void warning(const std::string &name, const std::string &text) {
    // EXIT_ERROR (1) outranks EXIT_WARNING (2) despite the smaller number, so a warning replaces
    // EXIT_OK only.
    if (g_status == EXIT_OK) g_status = EXIT_WARNING;
    if (g_verbosity >= V_WARNING) print(name, text);
}

void note(const std::string &text) {
    if (g_verbosity >= V_VERBOSE) print("", text);
}

int exit_status() {
    return g_status;
}

std::string display_name(const std::string &file) {
    return file == "-" ? "(stdin)" : file;
}

} // namespace cli
