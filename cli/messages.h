// Diagnostics on stderr and the exit status they imply.
#pragma once

#include <string>

namespace cli {

// Exit codes of the command, as with the common Unix compressors.
enum exit_code { EXIT_OK = 0, EXIT_ERROR = 1, EXIT_WARNING = 2 };

// -q lowers and -v raises the verbosity; errors are shown down to V_SILENT + 1.
enum verbosity { V_SILENT = 0, V_ERROR = 1, V_WARNING = 2, V_VERBOSE = 3, V_DEBUG = 4 };

void set_program_name(const char *argv0);
const char *program_name();
void set_verbosity(int level);
int get_verbosity();

// "vuro: NAME: TEXT"; an empty name gives "vuro: TEXT". Errors set the exit status to 1,
// warnings to 2 unless an error was seen.
void error(const std::string &name, const std::string &text);
void warning(const std::string &name, const std::string &text);
// Shown with -v only; no effect on the exit status.
void note(const std::string &text);

int exit_status();

// The name used in messages for a file argument: "(stdin)" for "-".
std::string display_name(const std::string &file);

} // namespace cli
