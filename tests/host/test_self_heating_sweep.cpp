// Self-heated operating points of seeded random parts, each solved from
// scratch: with radiation off the rise is the power times the network's
// thermal resistance and the pin voltage the junction law at the
// temperature reached; with radiation on the case's heat balance holds; a
// part whose junction would pass the model's hottest temperature stops with
// an error that names the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "diode_udm.h"
#include "engine/error.h"
#include "common/self_heated_parts.h"
#include "host/helpers.h"

namespace hostsim::test {
namespace {

constexpr double kKelvin = 273.15;
constexpr double kKOverQ = 8.616e-5;  // the model's, V/K
using self_heated::kDriveResistance;
// The case's tie to ambient with radiation off: it holds the case there.
constexpr double kCaseTie = 1e3;  // W/K
constexpr double kConvection = 0.1;  // W/K, ALPHA_CONV 10m times A_CONV 10, with radiation on

constexpr int kParts = 300;

// A sweep's part as the hostsim test runs it.
struct Part : self_heated::Part {
    bool radiation;
    int type_therm;
    bool transient;  // the DC point that starts a transient rather than .op
};

Part random_part(std::mt19937_64& rng, int k) {
    Part p{self_heated::random_part(rng, k), k % 5 == 4, k % 3 == 2 ? 2 : 1, k % 7 == 6};
    return p;
}

// From the junction to ambient.
double network_resistance(const Part& p) { return 1e-6 + p.rth + 1.0 / (p.radiation ? kConvection : kCaseTie); }

std::string netlist(const Part& p) {
    char drive[128], text[1024];
    if (p.current_drive) {
        std::snprintf(drive, sizeof drive, "I1 0 a DC %.17g\n", p.amps);
    } else {
        std::snprintf(drive, sizeof drive, "V1 in 0 DC %.17g\nR1 in a %.17g\n", self_heated::drive_voltage(p),
                      kDriveResistance);
    }
    // Every value in full precision: the checks recompute from the part.
    std::snprintf(text, sizeof text,
                  "self-heated part\n%sD1 a 0 TYPE_THERM=%d ISAT0=%.17g M=%.17g RB=%.17g VGAP=%.17g TEMPAMB=%.17g "
                  "TEMP0=23 L=0 R_THERM_I=1u R_THERM_C=%.17g ALPHA_CONV=%s A_CONV=10 G_COND_AMB=%s SIGMA_RAD=%s\n"
                  "%s%s\n.print %s V(a) D1:I D1:PEL D1:TEMP_JNCT D1:PCOND D1:PCONV D1:PRAD\n",
                  drive, p.type_therm, p.isat0, p.m, p.rb, p.vgap, p.tempamb, p.rth,
                  p.radiation ? "10m" : "0", p.radiation ? "0" : "1e3", p.radiation ? "5.7e-12" : "0",
                  p.radiation ? "" : ".options reltol=1e-7\n", p.transient ? ".tran 1u 2u" : ".op",
                  p.transient ? "tran" : "op");
    return text;
}

// The model's junction: the voltage at which its law and its leakage
// together carry `amps` at t [C].
double junction_voltage(const Part& p, double t, double amps) {
    const double tk = t + kKelvin, t0 = 23.0 + kKelvin;
    const double ut = p.m * tk * kKOverQ;
    const double r = tk / t0;
    const double is = p.isat0 * r * r * r * std::exp(p.vgap / (ut + 1e-6) * (tk - t0) / t0);
    double lo = 0.0, hi = 100.0;
    for (int k = 0; k < 100; ++k) {
        const double v = 0.5 * (lo + hi);
        (is * std::expm1(v / ut) + is * std::tanh(v) < amps ? lo : hi) = v;
    }
    return 0.5 * (lo + hi);
}

// The power of the part at junction temperature t [C] for its drive.
double power_at(const Part& p, double t) {
    if (p.current_drive) return p.amps * (junction_voltage(p, t, p.amps) + p.amps * p.rb);
    const double vs = self_heated::drive_voltage(p);
    double lo = 0.0, hi = vs / (kDriveResistance + p.rb);  // the current
    for (int k = 0; k < 100; ++k) {
        const double i = 0.5 * (lo + hi);
        (junction_voltage(p, t, i) + i * (p.rb + kDriveResistance) < vs ? lo : hi) = i;
    }
    const double i = 0.5 * (lo + hi);
    return i * (vs - i * kDriveResistance);
}

// The heat that leaves a junction at t [C]: with radiation off through the
// network's resistance; with it on through the chain to a case that
// convects and radiates (against TEMP0, 23 C), at the case temperature that
// balances the two.
double heat_out(const Part& p, double t) {
    if (!p.radiation) return (t - p.tempamb) / network_resistance(p);
    const double chain = 1e-6 + p.rth;
    auto case_out = [&p](double tc) {
        const double k = tc + kKelvin, k0 = 23.0 + kKelvin;
        return kConvection * (tc - p.tempamb) + 5.7e-12 * 10.0 * (k * k * k * k - k0 * k0 * k0 * k0);
    };
    double lo = -kKelvin, hi = t;  // the case temperature
    for (int k = 0; k < 100; ++k) {
        const double tc = 0.5 * (lo + hi);
        (case_out(tc) < (t - tc) / chain ? lo : hi) = tc;
    }
    return (t - 0.5 * (lo + hi)) / chain;
}

// Whether the junction heats itself past the model's hottest temperature
// whatever it starts from: more heat comes in than leaves at every
// temperature up to it.
bool passes_the_limit(const Part& p) {
    for (int k = 0; k <= 100; ++k) {
        const double t = p.tempamb + (UDM_HOTTEST_JUNCTION - p.tempamb) * k / 100.0;
        if (heat_out(p, t) >= power_at(p, t)) return false;
    }
    return true;
}

struct Counts {
    int solved = 0, too_hot = 0;
    double worst_rise = 0.0, worst_voltage = 0.0, worst_balance = 0.0;
};

void check_part(const Part& p, Counts& counts) {
    const std::string text = netlist(p);
    SCOPED_TRACE(text);
    Simulation run;
    try {
        run = simulate(text, HOSTSIM_REAL_PLUGIN);
    } catch (const SimError& e) {
        // Only a part that the model cannot hold may fail, and it says so.
        const std::string error = e.what();
        EXPECT_TRUE(passes_the_limit(p)) << error;
        EXPECT_NE(error.find("D1: the junction heats past"), std::string::npos) << error;
        ++counts.too_hot;
        return;
    }
    const ResultTable& t = run.table(p.transient ? "tran" : "op");
    auto at = [&t](const char* column) { return t.rows.at(0).at(static_cast<std::size_t>(t.column(column))); };
    const double pel = at("D1:PEL"), tj = at("D1:TEMP_JNCT"), i = at("D1:I");
    ++counts.solved;
    if (p.radiation) {
        const double balance = std::fabs(at("D1:PCOND") + at("D1:PCONV") + at("D1:PRAD") - pel) / pel;
        counts.worst_balance = std::max(counts.worst_balance, balance);
        EXPECT_LT(balance, 1e-3);
        return;
    }
    const double rise = std::fabs(tj - p.tempamb - pel * network_resistance(p)) / (pel * network_resistance(p));
    const double expected_v = junction_voltage(p, tj, i) + i * p.rb;
    const double voltage = std::fabs(at("V(a)") - expected_v) / expected_v;
    counts.worst_rise = std::max(counts.worst_rise, rise);
    counts.worst_voltage = std::max(counts.worst_voltage, voltage);
    EXPECT_LT(rise, 1e-6);
    EXPECT_LT(voltage, 1e-6);
}

TEST(SelfHeatingSweep, EveryRandomPartConvergesToItsHeatBalanceOrSaysItCannot) {
    std::mt19937_64 rng(20261224);
    Counts counts;
    for (int k = 0; k < kParts; ++k) check_part(random_part(rng, k), counts);
    std::printf("self-heating sweep: %d parts, %d solved, %d beyond the model's %.0f C; largest relative differences: "
                "rise %.3g, pin voltage %.3g, case heat balance %.3g\n",
                kParts, counts.solved, counts.too_hot, UDM_HOTTEST_JUNCTION, counts.worst_rise, counts.worst_voltage,
                counts.worst_balance);
    EXPECT_GT(counts.solved, kParts / 2);
}

}  // namespace
}  // namespace hostsim::test
