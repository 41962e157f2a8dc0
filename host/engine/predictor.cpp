#include "engine/predictor.h"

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

// extrapolate() with the ratio of the next step to the last, which is the
// same for every unknown.
inline double extrapolate_by(double x, double previous, double previous2, const Steps& steps, const Extrapolated& u,
                             double ratio) {
    if (u.kind == UnknownKind::Internal && std::fabs(x) > u.floor && std::fabs(previous) > u.floor) {
        const double growth = x / previous;
        // A step as long as the last (the largest step holds it through
        // long stretches) needs no power: pow(g, 1) is g exactly.
        if (growth > kGeometricGrowth || (growth > 0.0 && growth < 1.0 / kGeometricGrowth)) {
            return x * (ratio == 1.0 ? growth : std::pow(growth, ratio));
        }
    }
    const double slope = (x - previous) / steps.last;
    if (steps.before <= 0.0 || u.straight) return x + steps.next * slope;
    const double curvature = (slope - (previous - previous2) / steps.before) / (steps.last + steps.before);
    return x + steps.next * (slope + (steps.next + steps.last) * curvature);
}

}  // namespace

double extrapolate(double x, double previous, double previous2, const Steps& steps, const Extrapolated& u) {
    return extrapolate_by(x, previous, previous2, steps, u, steps.next / steps.last);
}

void extrapolate_all(const std::vector<double>& x, const std::vector<double>& previous,
                     const std::vector<double>& previous2, const Steps& steps,
                     const std::vector<Extrapolated>& unknowns, std::vector<double>& out) {
    const Steps s = steps;  // kept in registers rather than read again after every store
    const double ratio = s.next / s.last;
    out.resize(x.size());
    double* to = out.data();
    for (std::size_t i = 0; i < x.size(); ++i) to[i] = extrapolate_by(x[i], previous[i], previous2[i], s, unknowns[i], ratio);
}

}  // namespace hostsim
