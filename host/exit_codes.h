// hostsim's exit status: the one table of the codes and what they mean.
// --help prints it, and the README lists the same.
#pragma once

#include <string>

namespace hostsim {

enum class Exit : int { Success = 0, Failure = 1, Usage = 2, Internal = 3 };

struct ExitCodeMeaning {
    Exit code;
    const char* meaning;
};

inline constexpr ExitCodeMeaning kExitCodes[] = {
    {Exit::Success, "success"},
    {Exit::Failure, "an error in the input, a failed analysis or a .meas that could not be taken (the message "
                    "names the file and line, and for a transient the time at which it stopped and why)"},
    {Exit::Usage, "a bad command line"},
    {Exit::Internal, "an internal error of hostsim (a fault in hostsim to report)"},
};

inline int exit_status(Exit e) { return static_cast<int>(e); }

inline std::string exit_code_help() {
    std::string text = "Exit status:\n";
    for (const ExitCodeMeaning& e : kExitCodes) text += "  " + std::to_string(exit_status(e.code)) + "  " + e.meaning + "\n";
    return text;
}

}  // namespace hostsim
