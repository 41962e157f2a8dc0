// Errors that hostsim reports to the user.  Every error that stems from the
// netlist carries the file and line it refers to, so the message can point
// the user at the offending text.
#pragma once

#include <stdexcept>
#include <string>

namespace hostsim {

struct SourceLocation {
    std::string file;
    int line = 0;  // 0: no particular line

    std::string text() const {
        if (file.empty()) return {};
        return line > 0 ? file + ":" + std::to_string(line) : file;
    }
};

class SimError : public std::runtime_error {
public:
    explicit SimError(const std::string& message) : std::runtime_error(message) {}
    SimError(const SourceLocation& where, const std::string& message)
        : std::runtime_error(where.text().empty() ? message : where.text() + ": " + message) {}
};

}  // namespace hostsim
