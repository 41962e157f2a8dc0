// A part: the device parameters a fit has set, every other one at the
// plug-in's default text, and the texts that carry them into a netlist.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/parameters.h"

namespace fit {

using diode::Param;

// An error in what the user gave: its message reads "FILE:LINE: message",
// or "FILE: message" when a file cannot be read or written.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Part {
public:
    void set(Param p, double value) { values_[index(p)] = value; }
    bool has(Param p) const { return values_[index(p)].has_value(); }
    // The value set, else the default text read as the device reads it.
    double value(Param p) const;
    // `.model NAME D(...)` with every parameter set, one per continuation line.
    std::string model_card(const std::string& name) const;

private:
    static std::size_t index(Param p) { return static_cast<std::size_t>(p); }
    std::array<std::optional<double>, diode::kParameterCount> values_{};
};

const char* parameter_name(Param p);

// The shortest decimal text that the device's number reader reads back as
// exactly `value`.
std::string shortest_text(double value);

// Writes `text` to `path` through a temporary file beside it and a rename,
// so that a failed run leaves no partial file.  Throws InputError naming
// the path.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace fit
