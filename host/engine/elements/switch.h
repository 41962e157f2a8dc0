// The voltage-controlled switch S: a conductance between its first two
// nodes, 1/RON while on and 1/ROFF (without ROFF: gmin) while off.  It
// turns on once its control v(c) - v(d) lies above VT + VH and off once it
// lies below VT - VH; between them it keeps its state.  The state changes
// only between solutions: every Newton iteration sees it fixed, and the
// analysis moves it by the control of a solution it has accepted.
#pragma once

#include <optional>

#include "engine/elements/element.h"

namespace hostsim {

class Switch final : public TwoTerminal {
public:
    Switch(const Element& element, const std::vector<int>& nodes, double gmin);
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;

    bool on() const { return on_; }
    void set_on(bool on) { on_ = on; }
    // The state its control at x gives, from the present state.
    bool state_at(const std::vector<double>& x) const;
    // Where its control crosses the threshold that changes the state, as a
    // fraction of the step from `before` to `after`, interpolated along the
    // line between the two; none when the state at `after` is the present
    // one.
    std::optional<double> crossing(const std::vector<double>& before, const std::vector<double>& after) const;

private:
    double control(const std::vector<double>& x) const { return value_at(x, c_) - value_at(x, d_); }
    double conductance() const { return on_ ? on_conductance_ : off_conductance_; }

    const int c_;
    const int d_;
    const double on_conductance_;
    const double off_conductance_;
    const double on_threshold_;   // VT + VH
    const double off_threshold_;  // VT - VH
    bool on_;
    PairSlots slots_;
};

}  // namespace hostsim
