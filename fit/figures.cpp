// Forward voltage, junction capacitance and thermal impedance: their test
// circuits, their readings and the closed forms the fit starts from.
#include "figures.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace fit {

namespace {

constexpr double kKelvin = 273.15;
constexpr double kBoltzmannOverCharge = 8.616e-5;  // V/K, as the junction law takes it

// Column `title` of the first table of `analysis` at row `row`.
double read(const std::vector<hostsim::ResultTable>& tables, const std::string& analysis, const std::string& title,
            std::size_t row = 0) {
    for (const hostsim::ResultTable& t : tables) {
        if (t.analysis == analysis) return t.values(title).at(row);
    }
    throw std::logic_error("no " + analysis + " table");
}

// Linear interpolation of `y` over the ascending `x` at `at`.
double interpolate(const std::vector<double>& x, const std::vector<double>& y, double at) {
    // Uses the first segment whose right end reaches the point: x = {0, 2}, y = {10, 20} at 0.5
    // gives 12.5. Earlier points extend the first segment's line, later ones hold the last value,
    // and a first segment of zero width gives its right-hand value instead of dividing by zero.
    // Neither list may be empty.
    for (std::size_t k = 1; k < x.size(); ++k) {
        if (at <= x[k]) {
            const double span = x[k] - x[k - 1];
            return span > 0 ? y[k - 1] + (y[k] - y[k - 1]) * (at - x[k - 1]) / span : y[k];
        }
    }
    return y.back();
}

// One NaN or infinity rejects the whole set, so callers get a complete list of readings or
// nothing. An empty list passes.
bool all_finite(const std::vector<double>& values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// The instance parameters of the thermal circuits: junction to case only,
// the case tied to the ambient.
std::string thermal_instance(int type_therm) {
    return fmt::format("TYPE_THERM={} TEMPAMB={} G_COND_AMB=1e9 C_THERM_AMB=0", type_therm, kThermalAmbient);
}

}  // namespace

const FigureInfo& figure_info(Figure f) {
    for (const FigureInfo& info : kFigures) {
        if (info.figure == f) return info;
    }
    throw std::logic_error("figure without an entry");
}

// Each source and diode pair has a node of its own and shares only ground, so one .op solves all
// currents independently. simulate_forward reads V(ak) back by the same index; the two formats
// have to change together.
std::string forward_netlist(const Part& part, double tj, const std::vector<double>& currents) {
    std::string text = "forward voltage\n" + part.model_card(kCardName);
    for (std::size_t k = 0; k < currents.size(); ++k) {
        text += fmt::format("I{0} 0 a{0} {1}\nD{0} a{0} 0 {2} TYPE_THERM=0 TEMPAMB={3}\n", k, shortest_text(currents[k]),
                            kCardName, shortest_text(tj));
    }
    text += ".op\n.print op";
    for (std::size_t k = 0; k < currents.size(); ++k) text += fmt::format(" V(a{})", k);
    return text + "\n.end\n";
}

std::optional<std::vector<double>> simulate_forward(const Simulator& sim, const Part& part, double tj,
                                                    const std::vector<double>& currents) {
    const auto tables = sim.run(forward_netlist(part, tj, currents));
    if (!tables) return std::nullopt;
    std::vector<double> vf;
    for (std::size_t k = 0; k < currents.size(); ++k) vf.push_back(read(*tables, "op", fmt::format("V(a{})", k)));
    return all_finite(vf) ? std::optional(vf) : std::nullopt;
}

double forward_closed_form(const Part& part, double tj, double current) {
    const double t = tj + kKelvin;
    const double t0 = part.value(Param::TEMP0) + kKelvin;
    const double vt = part.value(Param::M) * t * kBoltzmannOverCharge;
    // ISAT0 holds at TEMP0: with tj equal to it the power and the exponential are both 1, and VGAP
    // has no influence. The 1e-6 keeps the divisor off zero when vt is zero. For M = 1 at 25 C, vt
    // is 298.15 * 8.616e-5, about 25.7 mV.
    const double is = part.value(Param::ISAT0) * std::pow(t / t0, 3) *
                      std::exp(part.value(Param::VGAP) / (vt + 1e-6) * (t - t0) / t0);
    // The leakage Is tanh(Vj) bypasses the law: a few fixed-point steps.
    double vj = vt * std::log(current / is + 1.0);
    for (int k = 0; k < 8; ++k) vj = vt * std::log((current - is * std::tanh(vj)) / is + 1.0);
    return vj + part.value(Param::RB) * current;
}

std::string capacitance_netlist(const Part& part, const std::vector<double>& reverse_voltages) {
    std::string text = "junction capacitance\n" + part.model_card(kCardName);
    for (std::size_t k = 0; k < reverse_voltages.size(); ++k) {
        // The negated value reverse-biases the diode. With an AC amplitude of 1 V, the imaginary
        // part of the source current is the susceptance 2 pi f C itself.
        text += fmt::format("V{0} c{0} 0 DC {1} AC 1\nD{0} c{0} 0 {2}\n", k, shortest_text(-reverse_voltages[k]),
                            kCardName);
    }
    text += fmt::format(".ac lin 1 {0} {0}\n.print ac", shortest_text(kCapacitanceFrequency));
    for (std::size_t k = 0; k < reverse_voltages.size(); ++k) text += fmt::format(" I(V{})", k);
    return text + "\n.end\n";
}

std::optional<std::vector<double>> simulate_capacitance(const Simulator& sim, const Part& part,
                                                        const std::vector<double>& reverse_voltages) {
    const auto tables = sim.run(capacitance_netlist(part, reverse_voltages));
    if (!tables) return std::nullopt;
    std::vector<double> cj;
    for (std::size_t k = 0; k < reverse_voltages.size(); ++k) {
        // The sign depends only on the source's reference direction, hence the magnitude below. At
        // 1 MHz, 6.283e-4 A reads as 1e-10 F.
        const double im = read(*tables, "ac", fmt::format("im(I(V{}))", k));
        cj.push_back(std::abs(im) / (2.0 * std::numbers::pi * kCapacitanceFrequency));
    }
    return all_finite(cj) ? std::optional(cj) : std::nullopt;
}

double capacitance_closed_form(const Part& part, double reverse_voltage) {
    const double f = part.value(Param::DELTA_JNCT);
    // At zero bias law is 1 and the result is C0_JNCT; the share DELTA_JNCT does not fall with
    // voltage. With 100 pF, DELTA_JNCT = 0.05, VDIFF_JNCT = 0.6, ALPHA_JNCT = 0.5 and 1.8 V, law
    // is 4 and the result 100 * (0.05 + 0.95 / 2) = 52.5 pF.
    const double law = 1.0 + reverse_voltage / part.value(Param::VDIFF_JNCT);
    return part.value(Param::C0_JNCT) * (f + (1.0 - f) / std::pow(law, part.value(Param::ALPHA_JNCT)));
}

std::optional<double> simulate_rth(const Simulator& sim, const Part& part) {
    const std::string text = fmt::format("thermal resistance\n{}I1 0 a {}\nD1 a 0 {} {}\n.op\n"
                                         ".print op D1:TEMP_JNCT D1:TEMP_C D1:PEL\n.end\n",
                                         part.model_card(kCardName), kThermalCurrent, kCardName, thermal_instance(1));
    const auto tables = sim.run(text);
    if (!tables) return std::nullopt;
    const double rth =
        (read(*tables, "op", "D1:TEMP_JNCT") - read(*tables, "op", "D1:TEMP_C")) / read(*tables, "op", "D1:PEL");
    return std::isfinite(rth) ? std::optional(rth) : std::nullopt;
}

std::optional<std::vector<double>> simulate_zth(const Simulator& sim, const Part& part, const std::vector<double>& times) {
    // times must be ascending and not empty: the last sets the length of the run, and a tenth of
    // the first sets the step, so that the earliest reading is resolved.
    const double stop = times.back();
    const double step = times.front() / 10.0;
    const std::string text = fmt::format(
        "thermal impedance\n{}I1 0 a PWL(0 0 1n {})\nD1 a 0 {} {}\n.tran {} {}\n"
        ".print tran D1:TEMP_JNCT D1:TEMP_C D1:PEL\n.end\n",
        part.model_card(kCardName), kThermalCurrent, kCardName, thermal_instance(2), shortest_text(step),
        shortest_text(stop));
    const auto tables = sim.run(text);
    if (!tables) return std::nullopt;
    const hostsim::ResultTable& tran = tables->front();
    const std::vector<double> t = tran.values("time"), tj = tran.values("D1:TEMP_JNCT"), tc = tran.values("D1:TEMP_C"),
                              p = tran.values("D1:PEL");
    std::vector<double> zth;
    // The simulator's time points need not be the requested ones, so both temperatures and the
    // power are interpolated to the same instant before dividing.
    for (double at : times) zth.push_back((interpolate(t, tj, at) - interpolate(t, tc, at)) / interpolate(t, p, at));
    return all_finite(zth) ? std::optional(zth) : std::nullopt;
}

double zth_closed_form(const Part& part, double t) {
    // Junction and internal node with their capacities, the case at zero
    // rise: dT/dt = A T + b P with T = (Tj, Ti).
    const double gi = 1.0 / part.value(Param::R_THERM_I), gc = 1.0 / part.value(Param::R_THERM_C);
    const double cj = part.value(Param::C_THERM_J), ci = part.value(Param::C_THERM_I);
    const double a11 = -gi / cj, a12 = gi / cj, a21 = gi / ci, a22 = -(gi + gc) / ci;
    const double trace = a11 + a22, det = a11 * a22 - a12 * a21;
    // With positive resistances and capacities det reduces to gi gc / (cj ci) and a12 a21 is
    // positive, so the radicand is positive and l1 and l2 are real and distinct.
    const double root = std::sqrt(trace * trace / 4.0 - det);
    const double l1 = trace / 2.0 + root, l2 = trace / 2.0 - root;  // both negative
    // Tj(t) = Rth + k1 e^{l1 t} + k2 e^{l2 t}, with Tj(0) = 0 and Tj'(0) = 1/cj.
    const double rth = 1.0 / gi + 1.0 / gc;
    // Solves k1 + k2 = -rth and l1 k1 + l2 k2 = 1/cj. With all four parameters 1, l1 = -0.382, l2
    // = -2.618, k1 = -1.894 and k2 = -0.106: the rise is 0 at t = 0, about 0.70 at t = 1, and
    // tends to 2.
    const double k1 = (1.0 / cj + l2 * rth) / (l1 - l2);
    const double k2 = -rth - k1;
    return rth + k1 * std::exp(l1 * t) + k2 * std::exp(l2 * t);
}

}  // namespace fit
