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

// Whether the model's history reaches its equations: its junction
// temperature (TYPE_THERM above 0.5) or its recovery waveform (TYPE_DYN
// above 1.5 up to 2.5).  A mode or limit given by a name to import may
// change during the run and counts as reaching them.
bool reads_history_in_equations(const PluginInstance& instance) {
    const auto thermal = instance.parameter_number("TYPE_THERM");
    const auto dynamic = instance.parameter_number("TYPE_DYN");
    const auto limit = instance.parameter_number("VBREAK");
    return !thermal || !dynamic || !limit || *thermal > 0.5 || (*dynamic > 1.5 && *dynamic <= 2.5);
}

bool asks_in_its_mode(const PluginInstance& instance) {
    const auto dynamic = instance.parameter_number("TYPE_DYN");
    return !dynamic || (*dynamic > 1.5 && *dynamic <= 2.5);
}

}  // namespace

DeviceElement::DeviceElement(const Element& element, int a, int b, PluginInstance& instance, double gmin)
    : TwoTerminal(element, a, b),
      instance_(instance),
      gmin_(gmin),
      history_reaches_equations_(reads_history_in_equations(instance)),
      may_ask_for_smaller_steps_(asks_in_its_mode(instance)),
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
    rows_.clear();
    rhs_variables_.clear();
    const auto& entries = instance_.entries();
    for (std::size_t v = 0; v < variable_.size(); ++v) {
        const int u = variable_[v];
        if (u < 0 || std::find(variable_.begin(), variable_.begin() + static_cast<std::ptrdiff_t>(v), u) !=
                         variable_.begin() + static_cast<std::ptrdiff_t>(v)) {
            continue;
        }
        RowLoad row{u, u == a_, u == b_};
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (variable_[static_cast<std::size_t>(entries[k].row)] != u) continue;
            const int column = variable_[static_cast<std::size_t>(entries[k].column)];
            bound_.push_back({pattern.slot_or_none(u, column), u, entries[k].column, static_cast<std::uint32_t>(k),
                              entries[k].flags, term_of(u, entries[k].flags)});
        }
        for (std::size_t r = 0; r < variable_.size(); ++r) {
            if (variable_[r] == u) rhs_variables_.push_back(static_cast<std::uint32_t>(r));
        }
        row.entries_end = static_cast<std::uint32_t>(bound_.size());
        row.rhs_end = static_cast<std::uint32_t>(rhs_variables_.size());
        rows_.push_back(row);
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
    assembly.add_conductance(pins_, gmin_);
    const double pin_current = gmin_ * (solution_[0] - solution_[1]);
    std::size_t k = 0, r = 0;
    for (const RowLoad& row : rows_) {
        assembly.add_row_terms(static_cast<std::size_t>(row.unknown), [&](const auto& add) {
            if (row.first_pin) add(pin_current);
            if (row.second_pin) add(-pin_current);
            for (; k < row.entries_end; ++k) {
                BoundEntry& bound = bound_[k];
                const double value = results.value(bound.index);
                if (bound.slot >= 0) assembly.add_jacobian_at(static_cast<std::size_t>(bound.slot), value);
                add_entry_residual(assembly, bound, value, results.flags(bound.index), add);
            }
            for (; r < row.rhs_end; ++r) add(-results.rhs(rhs_variables_[r]));
        });
    }
}

template <typename Add>
void DeviceElement::add_entry_residual(Assembly& assembly, BoundEntry& bound, double value, std::uint8_t flags,
                                       const Add& add) {
    if (flags != bound.flags) {
        bound.flags = flags;
        bound.term = term_of(bound.row, bound.flags);
    }
    if (bound.term == Term::JacobianOnly) return;
    const auto column = static_cast<std::size_t>(bound.column);
    if (bound.term == Term::Plain) {
        add(value * solution_[column]);
        return;
    }
    if (!assembly.dynamic()) return;
    const double c = value / assembly.point().coefficient;
    assembly.note_rate_coefficient(first_dynamic_ + bound.column, c);
    add(c * assembly.rate(first_dynamic_ + bound.column, solution_[column]));
}

void DeviceElement::load_ac(AcAssembly& assembly) {
    std::fill(solution_.begin(), solution_.end(), 0.0);
    assembly.add_admittance(pins_, gmin_);
    instance_.evaluate(solution_, {assembly.frequency(), 0.0, 0.0, 0.0});
    const PluginInstance::Results results = instance_.results();
    for (const BoundEntry& b : bound_) assembly.add(b.slot, {results.value(b.index), results.imag(b.index)});
    for (std::size_t r = 0; r < variable_.size(); ++r) {
        assembly.add_rhs(variable_[r], {results.rhs(2 * r), results.rhs(2 * r + 1)});
    }
}

void DeviceElement::add_dynamics(DynamicQuantities& dynamics, const Options& o) {
    first_dynamic_ = static_cast<int>(dynamics.size());
    for (int v : variable_) dynamics.add(v, -1, 1.0, o.abstol, 0.0);
}

}  // namespace hostsim
