/*
 * Converts a SPICE diode model card into a part file for the device model. The card is split into
 * a name and a map of values; the parameters with a counterpart are moved into a part and erased
 * from the map, so whatever remains is what could not be carried over. Those leftovers, and any
 * mismatch in the temperature law, become comment lines ahead of the model card.
 */
#include "from_spice.h"

#include <cmath>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "engine/numbers.h"
#include "part.h"

namespace fit {

namespace {

// SPICE's thermal voltage per kelvin against the device's 8.616e-5 V/K.
constexpr double kSpiceBoltzmannOverCharge = 1.38064852e-23 / 1.6021766208e-19;
constexpr double kDeviceBoltzmannOverCharge = 8.616e-5;
constexpr double kSmallestResistance = 1e-9;  // the range table's lower bound of RB

struct Mapping {
    const char* spice;
    double spice_default;
    Param param;
};

// The parameters whose physics coincide, with SPICE's defaults: a card
// means those where it is silent.  SPICE's M is the grading exponent
// (ALPHA_JNCT); the model's M is the ideality, SPICE's N.
constexpr Mapping kMappings[] = {
    {"IS", 1e-14, Param::ISAT0},     {"N", 1.0, Param::M},          {"RS", 0.0, Param::RB},
    {"CJO", 0.0, Param::C0_JNCT},    {"VJ", 1.0, Param::VDIFF_JNCT}, {"M", 0.5, Param::ALPHA_JNCT},
    {"TT", 0.0, Param::TAU},         {"EG", 1.11, Param::VGAP},      {"TNOM", 27.0, Param::TEMP0},
};

struct Card {
    std::string name = "SPICE";
    std::map<std::string, double> values;
};

// Brackets and commas become blanks, so ".MODEL X D(IS=1e-14 N=1.8)" splits into plain words. The
// model keyword, the name after it and a D before the first value are skipped; any other word must
// be NAME=value with a finite number. A repeated name keeps its last value.
Card read_card(const std::string& card) {
    std::string text = card;
    for (char& ch : text) {
        if (ch == '(' || ch == ')' || ch == ',') ch = ' ';
    }
    std::istringstream in(text);
    Card out;
    auto& values = out.values;
    std::string word, previous;
    while (in >> word) {
        const std::string upper = hostsim::to_upper(word);
        const auto eq = word.find('=');
        const bool model_word = upper == ".MODEL" || (upper == "D" && values.empty()) || previous == ".MODEL";
        if (previous == ".MODEL") out.name = word;
        previous = upper;
        if (model_word) continue;
        if (eq == std::string::npos) throw InputError("--from-spice: expected NAME=value, not " + hostsim::excerpt(word));
        const auto value = hostsim::parse_spice_number(word.substr(eq + 1));
        if (!value || !std::isfinite(*value))
            throw InputError("--from-spice: " + hostsim::excerpt(word) + " is not a number");
        values[hostsim::to_upper(word.substr(0, eq))] = *value;
    }
    if (values.empty()) throw InputError("--from-spice: the card holds no parameter");
    return out;
}

// The ideality is rescaled so that N times the thermal voltage stays the same under the device's
// constant: N = 2 becomes about 2.00031.
double mapped(const Mapping& m, double v) {
    switch (m.param) {
        case Param::M: return v * kSpiceBoltzmannOverCharge / kDeviceBoltzmannOverCharge;
        case Param::RB: return std::max(v, kSmallestResistance);
        default: return v;
    }
}

}  // namespace

SpiceConversion convert_spice_card(const std::string& card) {
    Card read = read_card(card);
    std::map<std::string, double>& values = read.values;
    Part part;
    for (const Mapping& m : kMappings) {
        const auto found = values.find(m.spice);
        part.set(m.param, mapped(m, found == values.end() ? m.spice_default : found->second));
        if (found != values.end()) values.erase(found);
    }
    // The model stores its junction capacitance as a law without a constant part here.
    part.set(Param::DELTA_JNCT, 0.0);
    if (part.value(Param::TAU) > 0 || part.value(Param::C0_JNCT) > 0) part.set(Param::TYPE_DYN, 1);
    SpiceConversion out;
    // Undoes the rescaling in mapped to get SPICE's own N back, as the XTI comparison is in
    // SPICE's terms.
    const double n = part.value(Param::M) * kDeviceBoltzmannOverCharge / kSpiceBoltzmannOverCharge;
    if (const auto xti = values.find("XTI"); xti != values.end()) {
        // SPICE raises T/T0 to XTI / N and the model to 3, so they agree when XTI = 3 N. XTI = 3
        // with N = 2 is noted, because 6 would be needed.
        if (std::abs(xti->second - 3.0 * n) > 1e-9 * std::max(1.0, xti->second))
            out.not_carried.push_back(fmt::format("XTI={:g}: the model scales Is with (T/T0)^3, SPICE's XTI = 3 N = {:g}",
                                                  xti->second, 3.0 * n));
        values.erase(xti);
    } else if (std::abs(n - 1.0) > 1e-12) {
        out.not_carried.push_back(fmt::format("XTI (default 3): the model's temperature law is SPICE's XTI = 3 N = {:g}", 3.0 * n));
    }
    // Erasing the mapped names and XTI beforehand leaves only the unsupported ones here.
    for (const auto& [name, value] : values)
        out.not_carried.push_back(fmt::format("{}={:g}: the model has no such parameter", name, value));
    out.part_file = "* converted by diode-fit from the SPICE card: " + hostsim::excerpt(card) + "\n";
    for (const std::string& note : out.not_carried) out.part_file += "* not carried over: " + note + "\n";
    out.part_file += part.model_card(read.name);
    return out;
}

}  // namespace fit
