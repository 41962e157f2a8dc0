/*
 * Evaluates a source's value over time and lists the instants where its curve bends. The
 * constructor copies the waveform's arguments and fills in missing or unusable ones from the
 * transient's step and stop time, so that the two query methods can index the pulse and sine
 * arguments without checking. Both queries are const and keep no state between calls, so times may
 * be asked in any order.
 */
#include "engine/waveform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hostsim {

SourceFunction::SourceFunction(const Waveform& w, double tstep, double tstop) : kind_(w.kind), dc_(w.dc), p_(w.args) {
    switch (kind_) {
        case Waveform::Kind::Pulse: {
            const double defaults[7] = {0.0, 0.0, 0.0, tstep, tstep, tstop, tstop};
            const std::size_t given = p_.size();
            p_.resize(7);
            for (std::size_t k = given; k < 7; ++k) p_[k] = defaults[k];
            if (p_[3] <= 0.0) p_[3] = tstep;
            if (p_[4] <= 0.0) p_[4] = tstep;
            // A width left out lasts to tstop; a negative one becomes 0, so the fall starts as
            // soon as the rise ends.
            if (given < 6 || p_[5] < 0.0) p_[5] = given < 6 ? tstop : 0.0;
            if (p_[6] <= 0.0) p_[6] = 0.0;  // no repetition
            break;
        }
        case Waveform::Kind::Sin: {
            const std::size_t given = p_.size();
            p_.resize(5, 0.0);
            // One full cycle over the run by default; with tstop 0 the frequency stays 0 and the
            // source holds its offset.
            if (given < 3 || p_[2] == 0.0) p_[2] = tstop > 0.0 ? 1.0 / tstop : 0.0;
            break;
        }
        default:
            break;
    }
}

double SourceFunction::at(double t) const {
    switch (kind_) {
        case Waveform::Kind::Dc:
            return dc_;
        case Waveform::Kind::Pulse: {
            const double v1 = p_[0], v2 = p_[1], td = p_[2], tr = p_[3], tf = p_[4], pw = p_[5], per = p_[6];
            if (t < td) return v1;
            double tt = t - td;
            // Folds later periods onto the first: with td 1 and per 10, t = 23 gives tt = 22, then
            // 2.
            if (per > 0.0 && tt >= per) tt = std::fmod(tt, per);
            // tt is not negative here, so a zero rise time skips this branch instead of dividing
            // by zero.
            if (tt < tr) return v1 + (v2 - v1) * tt / tr;
            if (tt <= tr + pw) return v2;
            if (tt < tr + pw + tf) return v2 + (v1 - v2) * (tt - tr - pw) / tf;
            return v1;
        }
        case Waveform::Kind::Sin: {
            const double vo = p_[0], va = p_[1], f = p_[2], td = p_[3], theta = p_[4];
            if (t < td) return vo;
            const double s = t - td;
            // Undamped (theta 0), the factor exp(-0) is 1 exactly.
            const double damping = theta == 0.0 ? 1.0 : std::exp(-s * theta);
            return vo + va * std::sin(2.0 * std::numbers::pi * f * s) * damping;
        }
        case Waveform::Kind::Pwl: {
            if (t <= p_[0]) return p_[1];
            for (std::size_t k = 2; k < p_.size(); k += 2) {
                // Where two points share a time, the earlier one wins at that instant: (0,0) (1,0)
                // (1,5) gives 0 at t = 1 and 5 just after.
                if (t <= p_[k]) {
                    const double t0 = p_[k - 2], v0 = p_[k - 1], t1 = p_[k], v1 = p_[k + 1];
                    return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
                }
            }
            return p_[p_.size() - 1];
        }
    }
    return dc_;
}

std::vector<double> SourceFunction::breakpoints(double tstop) const {
    std::vector<double> b;
    auto add = [&](double t) {
        if (t > 0.0 && t <= tstop) b.push_back(t);
    };
    switch (kind_) {
        case Waveform::Kind::Pulse: {
            const double td = p_[2], tr = p_[3], tf = p_[4], pw = p_[5], per = p_[6];
            constexpr int kMaxPeriods = 1000000;
            for (int k = 0; k < kMaxPeriods; ++k) {
                // Multiplied out rather than summed, so rounding does not build up over many
                // periods.
                const double base = td + k * per;
                if (base > tstop) break;
                add(base);
                add(base + tr);
                add(base + tr + pw);
                add(base + tr + pw + tf);
                if (per <= 0.0) break;
            }
            break;
        }
        case Waveform::Kind::Sin:
            add(p_[3]);
            break;
        case Waveform::Kind::Pwl:
            for (std::size_t k = 0; k < p_.size(); k += 2) add(p_[k]);
            break;
        case Waveform::Kind::Dc:
            break;
    }
    // Corners of neighbouring periods can coincide or interleave; unique drops only exactly equal
    // times, and needs them sorted first.
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return b;
}

}  // namespace hostsim
