#include "engine/elements/device.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace hostsim {

DeviceElement::DeviceElement(const Element& element, int a, int b, PluginInstance& instance, double gmin)
    : TwoTerminal(element, a, b), instance_(instance), gmin_(gmin) {}

void DeviceElement::init(Family family, std::vector<Unknown>& unknowns) {
    instance_.init(family);
    variable_ = {a_, b_};
    for (int i = 0; i < instance_.internal_count(); ++i) {
        variable_.push_back(static_cast<int>(unknowns.size()));
        unknowns.push_back({fmt::format("{}#{}", instance_.name(), i + 2), UnknownKind::Internal, element_.line});
    }
    solution_.assign(variable_.size(), 0.0);
    derivative_scale_.assign(variable_.size(), 0.0);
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
    entry_slot_.clear();
    for (const auto& entry : instance_.entries()) {
        entry_slot_.push_back(pattern.slot_or_none(variable_[static_cast<std::size_t>(entry.row)],
                                                   variable_[static_cast<std::size_t>(entry.column)]));
    }
}

PluginInstance::StepRequest DeviceElement::load(Assembly& assembly) {
    for (std::size_t v = 0; v < variable_.size(); ++v) solution_[v] = assembly.value(variable_[v]);
    const Point& p = assembly.point();
    const auto request = instance_.evaluate(solution_, p.time, p.step, p.coefficient, p.min_step);
    if (request.asked) return request;
    assembly.add_current(a_, b_, gmin_ * (solution_[0] - solution_[1]));
    assembly.add_conductance(pins_, gmin_);
    const auto& entries = instance_.entries();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        assembly.add_jacobian(entry_slot_[k], entries[k].value);
        add_entry_residual(assembly, entries[k]);
    }
    const auto& rhs = instance_.rhs();
    for (std::size_t r = 0; r < variable_.size(); ++r) assembly.add_residual(variable_[r], -rhs[r]);
    return {};
}

void DeviceElement::add_entry_residual(Assembly& assembly, const PluginInstance::Entry& entry) {
    const int row = variable_[static_cast<std::size_t>(entry.row)];
    if (row < 0 || (entry.flags & UDM_FLAG_LINEARISED) != 0) return;
    const auto column = static_cast<std::size_t>(entry.column);
    if ((entry.flags & UDM_FLAG_DERIVATIVE) == 0) {
        assembly.add_residual(row, entry.value * solution_[column]);
        return;
    }
    if (!assembly.dynamic()) return;
    const double c = entry.value / assembly.point().coefficient;
    derivative_scale_[column] = std::max(derivative_scale_[column], std::fabs(c));
    assembly.add_residual(row, c * assembly.rate(first_dynamic_ + entry.column, solution_[column]));
}

void DeviceElement::load_ac(AcAssembly& assembly) {
    std::fill(solution_.begin(), solution_.end(), 0.0);
    instance_.evaluate(solution_, assembly.frequency(), 0.0, 0.0, 0.0);
    assembly.add_admittance(pins_, gmin_);
    const auto& entries = instance_.entries();
    for (std::size_t k = 0; k < entries.size(); ++k) assembly.add(entry_slot_[k], {entries[k].value, entries[k].imag});
    const auto& b = instance_.rhs();
    for (std::size_t r = 0; r < variable_.size(); ++r) assembly.add_rhs(variable_[r], {b[2 * r], b[2 * r + 1]});
}

DynamicValue DeviceElement::dynamic_value(int k, const std::vector<double>& x, const Options& o) const {
    const auto v = static_cast<std::size_t>(k);
    const double value = value_at(x, variable_[v]);
    if (derivative_scale_[v] == 0.0) return {value, std::nullopt};
    return {value, o.abstol / derivative_scale_[v]};
}

}  // namespace hostsim
