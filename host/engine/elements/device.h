// A device of the plug-in as one element of the system: its variables are
// its two pins and the internal unknowns it asks for at Init, its entries
// and right-hand side come from Evaluate, and a conductance gmin lies
// between its pins as across every junction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/elements/element.h"

namespace hostsim {

class DeviceElement final : public TwoTerminal {
public:
    // The instance (with its memory blocks) belongs to the circuit and
    // lives through every analysis family.
    DeviceElement(const Element& element, int a, int b, PluginInstance& instance, double gmin);

    PluginInstance& instance() { return instance_; }
    // Init of the family; the device's internal unknowns are appended.
    void init(Family family, std::vector<Unknown>& unknowns);
    void setup(const std::string& op_path) { instance_.setup(op_path); }
    std::span<const int> internal_unknowns() const { return std::span<const int>(variable_).subspan(2); }
    // The unknown of each variable, -1 for ground: its pins, then its internal unknowns.
    std::span<const int> variables() const { return variable_; }

    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    // The two halves of load(): the Evaluate at the assembly's point, which
    // reads the assembly only, so that devices may evaluate on several
    // threads at once; then, unless the device asked for a smaller step,
    // the loading of what it returned (kept in its blocks until its next call).
    PluginInstance::StepRequest evaluate_for_load(const Assembly& assembly);
    // Asks the caches for what its next load reads and writes (its
    // variables, solution and slots, the instance's vector and matrix
    // blocks), to be called while the device before it loads: in a large
    // circuit they are out of the caches by the next iteration.
    void prefetch_for_load() const;
    void load_evaluated(Assembly& assembly) { load_results(assembly, instance_.results()); }
    // Whether the device may ask for a smaller step: the model asks only in
    // its recovery-waveform mode (TYPE_DYN above 1.5 up to 2.5), and a mode
    // given by a name to import, or a plug-in without TYPE_DYN, may ask.
    bool may_ask_for_smaller_steps() const { return may_ask_for_smaller_steps_; }
    // Evaluate at x and p without loading the results: the device sees the
    // point as it would in load().
    PluginInstance::StepRequest visit(const std::vector<double>& x, const Point& p);
    void load_ac(AcAssembly& assembly) override;
    // Whether the device must see the accepted points as they are: at the
    // first call of a time point (which shifts its history registers) the
    // last accepted solution rather than a prediction, and at the end of a
    // step the converged one.  It must where its history reaches its
    // equations (a junction temperature read back one call late, the
    // recovery waveform, a device voltage that nears its break-over limit
    // at the accepted point or the predicted one `next`) or where a value
    // of it is read; elsewhere what it keeps from those calls changes
    // nothing that is seen.
    bool sees_accepted_points(const std::vector<double>& accepted, const std::vector<double>& next) const;
    bool keeps_seen_history() const { return history_reaches_equations_ || outputs_read_; }
    bool history_reaches_equations() const { return history_reaches_equations_; }
    // An output of the device is read (a probe resolved to it).
    void note_output_read() { outputs_read_ = true; }
    // Every variable is a dynamic quantity; its rate tolerance is abstol
    // over the largest |c| of its derivative entries, none while it has none.
    void add_dynamics(DynamicQuantities& dynamics, const Options& o) override;
    // The first of its quantities, one per variable in order.
    int first_dynamic() const { return first_dynamic_; }
    // The quantities whose rates entered one of its equations together at
    // its last load with derivatives, a group per such equation, each with
    // its coefficient there.
    void add_shared_charges(SharedCharges& shared) const;

    // How an entry enters the residual of its row: a plain entry adds value
    // x[column], a derivative entry (value = c times the integration
    // coefficient) adds c times the discretised derivative of x[column],
    // and a linearised entry, or one in a ground row, is in the Jacobian
    // only.
    enum class Term : std::uint8_t { Plain, Derivative, JacobianOnly };
    static Term term_of(int row, std::uint8_t flags);

private:
    // How the entries of an Evaluate load, compiled from their rows,
    // columns and flags and shared by every device of that structure.
    struct Loading;

    // The loading for these flags, compiled or found.
    void compile_loading(const std::uint8_t* flags);
    // The gmin between the pins, the entries and the right-hand side of the
    // Evaluate just made.
    void load_results(Assembly& assembly, const PluginInstance::Results& results);
    // Each derivative entry's residual term into `term` (at its place in
    // the loading's order), and each rate column's largest coefficient
    // noted; `scratch` holds two doubles per rate column.
    void derivative_terms(Assembly& assembly, const PluginInstance::Results& results, double* term, double* scratch);

    PluginInstance& instance_;
    double gmin_;
    std::vector<int> variable_;  // variable -> unknown, -1 for ground
    std::vector<int> slot_;  // per entry its slot in the pattern, -1 when dropped
    std::shared_ptr<const Loading> loading_;
    std::vector<double> solution_;
    // The coefficient of each of the loading's shared entries at the last
    // load with derivatives; empty when that load had none.
    std::vector<double> shared_weight_;
    PairSlots pins_;                        // gmin between the pins
    bool history_reaches_equations_ = true;
    bool may_ask_for_smaller_steps_ = true;
    bool outputs_read_ = false;
    double break_over_voltage_ = 0.0;
};

}  // namespace hostsim
