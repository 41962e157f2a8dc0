// Random power diodes of the kind datasheets give, for the self-heating
// sweeps of the hostsim tests and of the validation against ngspice: the
// ranges of the parameters that a fit explores, and the drive.
#pragma once

#include <cmath>
#include <random>

namespace self_heated {

struct Part {
    double isat0, m, rb, vgap;  // A, 1, Ohm, V
    double rth;                 // K/W from junction to case
    double tempamb;             // C
    double amps;                // from the source, or about that through the drive resistance
    bool current_drive;         // a current source, or a voltage source through kDriveResistance
};

inline constexpr double kDriveResistance = 0.5;  // Ohm

// The voltage source that drives about `amps` through kDriveResistance.
inline double drive_voltage(const Part& p) { return p.amps * kDriveResistance + 1.0; }

inline double log_uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}
inline double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Part k of a sweep: even parts from a current source, odd ones from a
// voltage source.
inline Part random_part(std::mt19937_64& rng, int k) {
    Part p{};
    p.isat0 = log_uniform(rng, 1e-14, 1e-3);
    p.m = uniform(rng, 0.8, 2.5);
    p.rb = log_uniform(rng, 0.3e-3, 0.2);
    p.vgap = uniform(rng, 0.7, 1.3);
    p.rth = log_uniform(rng, 0.1, 50.0);
    p.tempamb = uniform(rng, -20.0, 100.0);
    p.amps = log_uniform(rng, 0.1, 500.0);
    p.current_drive = k % 2 == 0;
    return p;
}

}  // namespace self_heated
