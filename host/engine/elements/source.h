// Independent voltage and current sources.
#pragma once

#include <limits>
#include <optional>

#include "engine/elements/element.h"
#include "engine/waveform.h"

namespace hostsim {

class Source : public TwoTerminal {
public:
    Source(const Element& element, int a, int b, Family family, double tstep, double tstop);

    // The present value: the sweep value while swept, the DC value in a Dc
    // family, else the time function at `time`.
    double value(double time) const;
    void sweep(double value) { sweep_ = value; }
    std::vector<double> breakpoints(double tstop) const { return function_.breakpoints(tstop); }

protected:
    // The value at the point, scaled by source stepping.  Every Newton
    // iteration of a time point asks for the same value of the time
    // function, which is evaluated at the first and kept for the rest.
    double value_at_point(const Point& p) { return p.source_scale * present_value(p.time); }

private:
    // value(time), the time function's from the kept value where the time
    // is that of the last evaluation.
    double present_value(double time);

    SourceFunction function_;
    Family family_;
    std::optional<double> sweep_;
    double kept_time_ = std::numeric_limits<double>::quiet_NaN();  // NaN: none kept
    double kept_value_ = 0.0;
};

// A branch current of its own, with the equation v(a) - v(b) = value.
class VoltageSource final : public Source {
public:
    using Source::Source;
    void add_unknowns(std::vector<Unknown>& unknowns) override;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    double current(const std::vector<double>& x, double time) const override;
    std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const override;
    // The unknown of its branch current.
    int branch() const { return branch_; }

private:
    int branch_ = -1;
    BranchSlots incidence_;
};

// Drives its value from the first node through itself to the second.
class CurrentSource final : public Source {
public:
    using Source::Source;
    void reserve(SparsePattern&) const override {}
    void bind(const SparsePattern&) override {}
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    double current(const std::vector<double>& x, double time) const override;
    std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const override;
};

}  // namespace hostsim
