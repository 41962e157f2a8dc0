#include "engine/elements/hold.h"

namespace hostsim {
namespace {

// S: a held node moves by its current over this, 1e-10 V per ampere.
constexpr double kHoldConductance = 1e10;

}  // namespace

PluginInstance::StepRequest NodeHold::load(Assembly& assembly) {
    if (!holding_) return {};
    const double scale = assembly.point().source_scale;
    for (std::size_t k = 0; k < unknowns_.size(); ++k) {
        assembly.add_residual(unknowns_[k], kHoldConductance * (assembly.value(unknowns_[k]) - scale * values_[k]));
        assembly.add_jacobian(slots_[k], kHoldConductance);
    }
    return {};
}

}  // namespace hostsim
