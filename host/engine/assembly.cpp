// One loop over the elements builds the equations: the residual and
// Jacobian at a Newton iterate, or the complex matrix at an AC frequency.
#include <algorithm>

#include <fmt/format.h>

#include "engine/device_loads.h"
#include "engine/system.h"

namespace hostsim {

PluginInstance::StepRequest System::assemble(const std::vector<double>& x, const Point& p, std::vector<double>& f,
                                             std::vector<double>& jacobian, std::vector<double>& row_scale) {
    Assembly assembly(x, p, history_, dynamics_, f, jacobian, row_scale,
                      device_loads_ != nullptr ? Assembly::Start::Zero : Assembly::Start::Fill);
    present_x_ = &x;
    present_time_ = p.time;
    // The devices load last, in the order of devices_, on the circuit's
    // threads or one after the other.  No element but a device asks for a
    // smaller step.
    const std::size_t others = elements_.size() - devices_.size();
    const auto load_others = [&] {
        for (std::size_t k = 0; k < others; ++k) elements_[k]->load(assembly);
    };
    if (device_loads_ != nullptr) return device_loads_->load(assembly, f, jacobian, row_scale, load_others);
    load_others();
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        if (k + 1 < devices_.size()) devices_[k + 1]->prefetch_for_load();
        const auto request = devices_[k]->load(assembly);
        if (request.asked) return request;
    }
    return {};
}

PluginInstance::StepRequest System::show_accepted_point(const std::vector<double>& x, const std::vector<double>& next,
                                                        const Point& p) {
    present_x_ = &x;
    present_time_ = p.time;
    for (DeviceElement* d : devices_) {
        if (!d->sees_accepted_points(x, next)) continue;
        const auto request = d->visit(x, p);
        if (request.asked) return request;
    }
    return {};
}

bool System::history_reaches_equations() const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const DeviceElement* d) { return d->history_reaches_equations(); });
}

void System::solve_ac(double frequency, std::vector<std::complex<double>>& x) {
    const std::size_t count = unknowns_.size();
    std::vector<double> values(2 * static_cast<std::size_t>(pattern_.nonzeros()));
    std::vector<double> rhs(2 * count);
    AcAssembly assembly(frequency, values, rhs);
    // Imported node voltages are those of the operating point.
    present_x_ = &seed_x_;
    for (const auto& e : elements_) e->load_ac(assembly);
    if (!solver_->factor(values)) throw_singular(solver_->singular_column(), fmt::format("AC analysis at {} Hz", frequency), 0);
    solver_->solve(rhs);
    x.resize(count);
    for (std::size_t i = 0; i < count; ++i) x[i] = {rhs[2 * i], rhs[2 * i + 1]};
}

}  // namespace hostsim
