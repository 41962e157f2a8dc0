// The forward junction law of the default device, written from its closed
// form: the reference the junction and charge tests compare against.
#pragma once

#include <cmath>

namespace test {

// Thermal voltage Ut and saturation current Is at a junction temperature
// (degrees C) with the reference at 23 degrees C, and the law that gives the
// junction voltage of a forward current ij.
struct JunctionLaw {
    static constexpr double kBoltzmannOverCharge = 8.616e-5;
    static constexpr double kKelvin = 273.15;
    static constexpr double kIsat = 1e-14;
    static constexpr double kM = 1.35;
    static constexpr double kVgap = 1.1;

    double ut;
    double is;

    static JunctionLaw at(double tj) {
        const double t = tj + kKelvin, t0 = 23.0 + kKelvin;
        const double ut = kM * t * kBoltzmannOverCharge;
        return {ut, kIsat * std::pow(t / t0, 3) * std::exp(kVgap / (ut + 1e-6) * (t - t0) / t0)};
    }

    double voltage(double ij) const { return ut * std::log(ij / is + 1.0); }
    double slope(double ij) const { return ut / (is + ij); }

    // The crossover current found by bisection, independently of the model's
    // Newton iteration: where the 1e9 Ohm line meets the law.
    double crossover() const {
        double lo = 1e-14, hi = 1e-6;
        for (int k = 0; k < 200; ++k) {
            const double mid = std::sqrt(lo * hi);
            (1e9 * mid - voltage(mid) > 0.0 ? hi : lo) = mid;
        }
        return std::sqrt(lo * hi);
    }
};

}  // namespace test
