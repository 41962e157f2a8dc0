// Time functions of independent sources.
#pragma once

#include <vector>

#include "engine/netlist.h"

namespace hostsim {

// A waveform with the defaults of a transient run filled in (rise and fall
// times default to tstep, pulse width and period to tstop, as in SPICE).
class SourceFunction {
public:
    SourceFunction() = default;
    SourceFunction(const Waveform& w, double tstep, double tstop);

    double dc() const { return dc_; }
    double at(double t) const;
    // Times in (0, tstop] at which the function has a corner, ascending.
    std::vector<double> breakpoints(double tstop) const;

private:
    Waveform::Kind kind_ = Waveform::Kind::Dc;
    double dc_ = 0.0;
    std::vector<double> p_;
};

}  // namespace hostsim
