// The numbers the model is written with, in the precision it uses them: pi
// to ten digits in its three forms, but 2/pi at full precision.
#pragma once

namespace diode {

// Physical constants.
inline constexpr double kBoltzmannOverCharge = 8.616e-5;  // V/K
inline constexpr double kKelvinOffset = 273.15;

inline constexpr double kPi = 3.141592654;
inline constexpr double kHalfPi = 1.570796327;
inline constexpr double kTwoPi = 6.283185308;
inline constexpr double kTwoOverPi = 0.6366197722844561;

// Resistances, inductances and lifetimes at or below this count as absent.
inline constexpr double kAbsent = 1e-12;
// Below the crossover current the junction law is replaced by a line of this
// resistance through the origin; the blocking junction follows the same line.
inline constexpr double kSmallCurrentLine = 1e9;  // Ohm

}  // namespace diode
