// The first iterate of a transient step, extrapolated from the last
// accepted points.
#pragma once

#include <vector>

#include "engine/elements/element.h"

namespace hostsim {

// The lengths of the step to come and of the last two accepted ones;
// `before` is 0 when there is no point before the previous one.
struct Steps {
    double next = 0.0, last = 0.0, before = 0.0;
};

// What the extrapolation of an unknown depends on: its kind, its absolute
// tolerance, and whether it keeps to the line where three points are known.
struct Extrapolated {
    UnknownKind kind = UnknownKind::Voltage;
    double floor = 0.0;
    bool straight = false;
};

// The value of an unknown a step `next` beyond its accepted value x, from x
// and its values `previous` one step before and `previous2` two steps
// before.  A device's internal unknown that grew or shrank by a factor
// follows its logarithm; everything else, and any unknown within its
// absolute tolerance of zero at either point, follows the parabola through
// the three points, or the line through two.  A `straight` one always
// follows the line: every unknown of a circuit in which a device's history
// reaches its equations.  There the first iterate reaches the device's
// state one call late (a self-heated junction's temperature follows the
// power of the call before, the recovery waveform the currents of the last
// time points), and from the parabola a self-heated junction settled four
// times further from the balance of its power (8e-6 of its rise against
// 2e-6) and a recovery's measured trr moved by 1 %, within Newton's
// tolerances but beyond what the tests of those figures allow.
double extrapolate(double x, double previous, double previous2, const Steps& steps, const Extrapolated& u);

// What the extrapolation of every unknown of a system depends on, one byte
// per unknown: which are a device's internal unknowns (the only ones that
// may follow their logarithm), the absolute tolerance of those, and whether
// every unknown keeps to the line.
struct ExtrapolatedUnknowns {
    std::vector<char> internal;
    double internal_floor = 0.0;
    bool straight = false;
};

// extrapolate() for the unknowns [begin, end) into out (of x's size).
void extrapolate_run(const std::vector<double>& x, const std::vector<double>& previous,
                     const std::vector<double>& previous2, const Steps& steps, const ExtrapolatedUnknowns& unknowns,
                     std::vector<double>& out, std::size_t begin, std::size_t end);
// extrapolate() for every unknown i into out[i] (resized to x's size).
void extrapolate_all(const std::vector<double>& x, const std::vector<double>& previous,
                     const std::vector<double>& previous2, const Steps& steps, const ExtrapolatedUnknowns& unknowns,
                     std::vector<double>& out);

}  // namespace hostsim
