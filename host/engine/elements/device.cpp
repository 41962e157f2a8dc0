#include "engine/elements/device.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace hostsim {

namespace {

// A device whose break-over latch could set at a voltage above this
// fraction of its limit sees the accepted points: a predicted voltage past
// the limit would latch it where the solution never goes.
constexpr double kBreakOverMargin = 0.5;

// Whether the device may be in its recovery-waveform mode (TYPE_DYN above
// 1.5 up to 2.5), the one mode in which the model asks for smaller steps; a
// mode given by a name to import may change during the run and counts.
bool recovery_mode_possible(const PluginInstance& instance) {
    const auto dynamic = instance.parameter_number("TYPE_DYN");
    return !dynamic || (*dynamic > 1.5 && *dynamic <= 2.5);
}

// Whether the model's history reaches its equations: its junction
// temperature (TYPE_THERM above 0.5) or its recovery waveform.  A mode or
// limit given by a name to import may change during the run and counts as
// reaching them.
bool reads_history_in_equations(const PluginInstance& instance) {
    const auto thermal = instance.parameter_number("TYPE_THERM");
    const auto limit = instance.parameter_number("VBREAK");
    return !thermal || !limit || *thermal > 0.5 || recovery_mode_possible(instance);
}

}  // namespace

DeviceElement::DeviceElement(const Element& element, int a, int b, PluginInstance& instance, double gmin)
    : TwoTerminal(element, a, b),
      instance_(instance),
      gmin_(gmin),
      history_reaches_equations_(reads_history_in_equations(instance)),
      may_ask_for_smaller_steps_(recovery_mode_possible(instance)),
      break_over_voltage_(instance.parameter_number("VBREAK").value_or(0.0)) {}

bool DeviceElement::sees_accepted_points(const std::vector<double>& accepted, const std::vector<double>& next) const {
    if (keeps_seen_history()) return true;
    const double near_limit = kBreakOverMargin * std::fabs(break_over_voltage_);
    const auto voltage = [&](const std::vector<double>& x) { return std::fabs(value_at(x, a_) - value_at(x, b_)); };
    return voltage(accepted) > near_limit || voltage(next) > near_limit;
}

void DeviceElement::init(Family family, std::vector<Unknown>& unknowns) {
    instance_.init(family);
    variable_ = {a_, b_};
    for (int i = 0; i < instance_.internal_count(); ++i) {
        variable_.push_back(static_cast<int>(unknowns.size()));
        unknowns.push_back({fmt::format("{}#{}", instance_.name(), i + 2), UnknownKind::Internal, element_.line});
    }
    solution_.assign(variable_.size(), 0.0);
}

void DeviceElement::reserve(SparsePattern& pattern) const {
    PairSlots::reserve(pattern, a_, b_);
    for (const auto& entry : instance_.entries()) {
        const int r = variable_[static_cast<std::size_t>(entry.row)];
        const int c = variable_[static_cast<std::size_t>(entry.column)];
        if (r >= 0 && c >= 0) pattern.add(r, c);
    }
}

void DeviceElement::bind(const SparsePattern& pattern) {
    pins_.bind(pattern, a_, b_);
    bound_.clear();
    for (const auto& entry : instance_.entries()) {
        BoundEntry b;
        b.row = variable_[static_cast<std::size_t>(entry.row)];
        b.column = entry.column;
        b.slot = pattern.slot_or_none(b.row, variable_[static_cast<std::size_t>(entry.column)]);
        b.flags = entry.flags;
        b.term = term_of(b.row, b.flags);
        bound_.push_back(b);
    }
}

DeviceElement::Term DeviceElement::term_of(int row, std::uint8_t flags) {
    if (row < 0 || (flags & UDM_FLAG_LINEARISED) != 0) return Term::JacobianOnly;
    return (flags & UDM_FLAG_DERIVATIVE) != 0 ? Term::Derivative : Term::Plain;
}

namespace {

PluginInstance::EvaluatePoint evaluate_point(const Point& p) { return {p.time, p.step, p.coefficient, p.min_step}; }

}  // namespace

PluginInstance::StepRequest DeviceElement::visit(const std::vector<double>& x, const Point& p) {
    for (std::size_t v = 0; v < variable_.size(); ++v) solution_[v] = value_at(x, variable_[v]);
    return instance_.evaluate(solution_, evaluate_point(p));
}

PluginInstance::StepRequest DeviceElement::load(Assembly& assembly) {
    const auto request = evaluate_for_load(assembly);
    if (!request.asked) load_evaluated(assembly);
    return request;
}

PluginInstance::StepRequest DeviceElement::evaluate_for_load(const Assembly& assembly) {
    for (std::size_t v = 0; v < variable_.size(); ++v) solution_[v] = assembly.value(variable_[v]);
    return instance_.evaluate(solution_, evaluate_point(assembly.point()));
}

void DeviceElement::load_results(Assembly& assembly, const PluginInstance::Results& results) {
    assembly.add_current(a_, b_, gmin_ * (solution_[0] - solution_[1]));
    assembly.add_conductance(pins_, gmin_);
    // One pass over the entries as the plug-in left them: each slot and
    // each residual row still receives its terms in entry order.
    for (std::size_t k = 0; k < bound_.size(); ++k) {
        BoundEntry& bound = bound_[k];
        const double value = results.value(k);
        if (bound.slot >= 0) assembly.add_jacobian_at(static_cast<std::size_t>(bound.slot), value);
        add_entry_residual(assembly, bound, value, results.flags(k));
    }
    for (std::size_t r = 0; r < variable_.size(); ++r) assembly.add_residual(variable_[r], -results.rhs(r));
}

void DeviceElement::add_entry_residual(Assembly& assembly, BoundEntry& bound, double value, std::uint8_t flags) {
    if (flags != bound.flags) {
        bound.flags = flags;
        bound.term = term_of(bound.row, bound.flags);
    }
    if (bound.term == Term::JacobianOnly) return;
    const auto row = static_cast<std::size_t>(bound.row);
    const auto column = static_cast<std::size_t>(bound.column);
    if (bound.term == Term::Plain) {
        assembly.add_residual_at(row, value * solution_[column]);
        return;
    }
    if (!assembly.dynamic()) return;
    const double c = value / assembly.point().coefficient;
    assembly.note_rate_coefficient(first_dynamic_ + bound.column, c);
    assembly.add_residual_at(row, c * assembly.rate(first_dynamic_ + bound.column, solution_[column]));
}

void DeviceElement::load_ac(AcAssembly& assembly) {
    std::fill(solution_.begin(), solution_.end(), 0.0);
    assembly.add_admittance(pins_, gmin_);
    instance_.evaluate(solution_, {assembly.frequency(), 0.0, 0.0, 0.0});
    const PluginInstance::Results results = instance_.results();
    for (std::size_t k = 0; k < bound_.size(); ++k) assembly.add(bound_[k].slot, {results.value(k), results.imag(k)});
    for (std::size_t r = 0; r < variable_.size(); ++r) {
        assembly.add_rhs(variable_[r], {results.rhs(2 * r), results.rhs(2 * r + 1)});
    }
}

void DeviceElement::add_dynamics(DynamicQuantities& dynamics, const Options& o) {
    first_dynamic_ = static_cast<int>(dynamics.size());
    for (int v : variable_) dynamics.add(v, -1, 1.0, o.abstol, 0.0);
}

}  // namespace hostsim
