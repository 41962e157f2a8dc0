// Readers of numbers as they appear in a netlist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hostsim {

// A SPICE number: decimal with optional exponent, then an optional scale
// (f p n u m k meg g t, and mil), then unit letters that are ignored
// ("10uF", "1kOhm").  Case-insensitive; "M" is milli, "MEG" is mega.
std::optional<double> parse_spice_number(std::string_view text);

// How the device plug-in would read a parameter value.  It knows a decimal
// number with optional exponent followed by at most one of the letters
// f p n u m k g t (any case, "M" being milli) and nothing else; it has no
// "meg".  Anything that is not such a number the plug-in takes as the name
// of a value to import.
enum class DeviceNumber {
    Number,      // read as a number
    Meg,         // a number followed by "meg": the device would not read it
    OutOfRange,  // well-formed, but outside the range the device accepts
    NotANumber,  // no number at all: a name to import
    Malformed    // starts like a number but has trailing text
};
DeviceNumber classify_device_number(std::string_view text, double* value = nullptr);

// ASCII case conversions for the case-insensitive names of a netlist.
std::string to_upper(std::string s);
std::string to_lower(std::string s);

// Shortest text that reads back as the same double ("%.17g" trimmed).
std::string format_number(double value);

// Text of the netlist as a message quotes it: as it is when short and
// printable, else its first 32 bytes with control bytes as \xNN and the
// length of the whole.
std::string excerpt(std::string_view text);

}  // namespace hostsim
