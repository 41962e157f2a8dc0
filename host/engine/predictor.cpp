#include "engine/predictor.h"

#include <algorithm>
#include <cmath>

namespace hostsim {
namespace {

// A device's internal unknown that grew or shrank by more than this factor
// over the last step, keeping its sign, is extrapolated along its logarithm:
// a junction's current changes by factors from step to step while it turns
// on or off, and the straight line would carry it across zero, where the
// device's law is another (its blocking line) and Newton climbs back over a
// dozen iterations.  Node voltages and branch currents cross zero in the
// normal course of a waveform and always follow the line, and so does an
// unknown within its absolute tolerance of zero at either point: there its
// ratio is rounding noise (a current of 1e-25 A), which the power of the
// ratio would blow up by orders of magnitude.
constexpr double kGeometricGrowth = 1.5;

inline double along_line(double x, double previous, const Steps& steps) {
    return x + steps.next * ((x - previous) / steps.last);
}

inline double along_parabola(double x, double previous, double previous2, const Steps& steps) {
    const double slope = (x - previous) / steps.last;
    const double curvature = (slope - (previous - previous2) / steps.before) / (steps.last + steps.before);
    return x + steps.next * (slope + (steps.next + steps.last) * curvature);
}

// An internal unknown's value along its logarithm into `out` where it grew
// or shrank by a factor, `ratio` the next step over the last; out is left
// alone otherwise.  Returns whether it took the logarithm.
inline bool along_logarithm(double x, double previous, double floor, double ratio, double& out) {
    if (!(std::fabs(x) > floor && std::fabs(previous) > floor)) return false;
    const double growth = x / previous;
    if (!(growth > kGeometricGrowth || (growth > 0.0 && growth < 1.0 / kGeometricGrowth))) return false;
    // A step as long as the last (the largest step holds it through long
    // stretches) needs no power: pow(g, 1) is g exactly.
    out = x * (ratio == 1.0 ? growth : std::pow(growth, ratio));
    return true;
}

}  // namespace

double extrapolate(double x, double previous, double previous2, const Steps& steps, const Extrapolated& u) {
    double out = 0.0;
    if (u.kind == UnknownKind::Internal && along_logarithm(x, previous, u.floor, steps.next / steps.last, out)) {
        return out;
    }
    return steps.before <= 0.0 || u.straight ? along_line(x, previous, steps) : along_parabola(x, previous, previous2, steps);
}

// Every unknown is first put on its line or parabola, in a loop without
// branches that the compiler turns into vector instructions (its three
// divisions per unknown are most of the cost), then a second look at the
// same block of unknowns, still in the first-level cache, puts a device's
// internal unknowns that grew or shrank by a factor on their logarithms.
void extrapolate_all(const std::vector<double>& x, const std::vector<double>& previous,
                     const std::vector<double>& previous2, const Steps& steps, const ExtrapolatedUnknowns& unknowns,
                     std::vector<double>& out) {
    out.resize(x.size());
    extrapolate_run(x, previous, previous2, steps, unknowns, out, 0, x.size());
}

void extrapolate_run(const std::vector<double>& x, const std::vector<double>& previous,
                     const std::vector<double>& previous2, const Steps& steps, const ExtrapolatedUnknowns& unknowns,
                     std::vector<double>& out, std::size_t begin, std::size_t end) {
    constexpr std::size_t kBlock = 512;
    const Steps s = steps;
    const double ratio = s.next / s.last;
    const bool line = s.before <= 0.0 || unknowns.straight;
    const double* xs = x.data();
    const double* ps = previous.data();
    const double* p2s = previous2.data();
    double* to = out.data();
    for (std::size_t from = begin; from < end; from += kBlock) {
        const std::size_t to_end = std::min(end, from + kBlock);
        if (line) {
            for (std::size_t i = from; i < to_end; ++i) to[i] = along_line(xs[i], ps[i], s);
        } else {
            for (std::size_t i = from; i < to_end; ++i) to[i] = along_parabola(xs[i], ps[i], p2s[i], s);
        }
        for (std::size_t i = from; i < to_end; ++i) {
            if (unknowns.internal[i] != 0) along_logarithm(xs[i], ps[i], unknowns.internal_floor, ratio, to[i]);
        }
    }
}

}  // namespace hostsim
