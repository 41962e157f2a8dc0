// The switches' states: settled with the solution of a DC point, and moved
// between the accepted points of a transient, where the step control asks
// where in a step a control crosses its threshold.
#include <fmt/format.h>

#include "engine/error.h"
#include "engine/system.h"

namespace hostsim {
namespace {

// Solutions of a DC point between which the switches change their states,
// before they count as not settling: a switch whose own state pulls its
// control back across its threshold would flip for ever.
constexpr int kMaxSwitchPasses = 20;

}  // namespace

void System::solve_dc(std::vector<double>& x, const Point& p, const std::string& what, int line) {
    for (int pass = 1;; ++pass) {
        solve_dc_at_fixed_states(x, p, what, line);
        const Switch* changed = update_switches(x);
        if (changed == nullptr) return;
        if (pass == kMaxSwitchPasses) {
            throw SimError(circuit_.netlist().at(line),
                           fmt::format("{}: switch {} does not settle: its state still changes after {} solutions",
                                       what, changed->element().name, kMaxSwitchPasses));
        }
    }
}

std::optional<double> System::switch_crossing(const std::vector<double>& before,
                                              const std::vector<double>& after) const {
    std::optional<double> earliest;
    for (const Switch* s : switches_) {
        const auto at = s->crossing(before, after);
        if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
}

const Switch* System::update_switches(const std::vector<double>& x) {
    const Switch* changed = nullptr;
    for (Switch* s : switches_) {
        const bool on = s->state_at(x);
        if (changed == nullptr && on != s->on()) changed = s;
        s->set_on(on);
    }
    return changed;
}

}  // namespace hostsim
