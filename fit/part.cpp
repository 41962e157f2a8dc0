/*
 * Holds the text side of a part: values become a .model card whose numbers the device's own reader
 * turns back into the same doubles, and files are replaced only once complete. Parameters not set
 * are left out of the card, so the device applies its defaults, and value() parses those same
 * default texts to agree with it.
 */
#include "part.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/number_parser.h"
#include "engine/error.h"
#include "engine/user_files.h"

namespace fit {

// Indexes by the enum's value, so kParameters must stay in the order of Param.
const char* parameter_name(Param p) { return diode::kParameters[static_cast<std::size_t>(p)].name; }

double Part::value(Param p) const {
    if (const auto& v = values_[index(p)]) return *v;
    double parsed = 0.0;
    diode::ParseParameterNumber(diode::kParameters[index(p)].default_text, &parsed);
    return parsed;
}

std::string Part::model_card(const std::string& name) const {
    std::string card = ".model " + name + " D(";
    for (const diode::ParameterInfo& info : diode::kParameters) {
        if (const auto& v = values_[index(info.id)]) card += fmt::format("\n+ {}={}", info.name, shortest_text(*v));
    }
    return card + ")\n";
}

std::string shortest_text(double value) {
    // fmt's shortest round trip ("600") or the fewest significant digits
    // ("1e-05"), whichever is shorter and reads back exactly.
    const auto reads_back = [value](const std::string& text) {
        double back = 0.0;
        return diode::ParseParameterNumber(text.c_str(), &back) && back == value;
    };
    std::string best = fmt::format("{}", value);
    if (!reads_back(best)) best.clear();
    // Seventeen significant digits identify any double. The loop stops at the first count that
    // reads back: 100000 prints as "100000" above, but one digit gives the shorter "1e+05"; for
    // 600, "6e+02" is longer and "600" stays.
    for (int digits = 1; digits <= 17; ++digits) {
        const std::string text = fmt::format("{:.{}g}", value, digits);
        if (!reads_back(text)) continue;
        if (best.empty() || text.size() < best.size()) best = text;
        break;
    }
    // Reached when no candidate reads back equal, as for a NaN, which equals nothing.
    if (best.empty()) throw std::runtime_error(fmt::format("the device reads no decimal text as {}", value));
    return best;
}

void write_file_atomically(const std::string& path, const std::string& text) {
    // Checked before anything is opened, since the write ends by replacing whatever stands at the
    // path.
    const std::string kind = hostsim::non_regular_kind(path);
    if (!kind.empty()) throw InputError(fmt::format("{}: cannot be written: it is {}", path, kind));
    try {
        hostsim::OutputFile file(path);
        file.stream() << text;
        file.commit();
    } catch (const hostsim::SimError&) {
        throw InputError(path + ": cannot be written");
    }
}

}  // namespace fit
