// A standard SPICE diode card converted into the model's parameters where
// the physics coincide, with a list of what does not carry over.
#pragma once

#include <string>
#include <vector>

namespace fit {

struct SpiceConversion {
    std::string part_file;                // comment header and .model
    std::vector<std::string> not_carried;  // one line per parameter left behind
};

// `card`: NAME=value pairs ("IS=1e-9 N=1.5 RS=10m"), optionally inside
// ".model NAME D(...)".  Throws InputError on a malformed card.
SpiceConversion convert_spice_card(const std::string& card);

}  // namespace fit
