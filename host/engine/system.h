// The system of equations of one analysis family over a circuit: modified
// nodal analysis of its elements (node voltages, then branch currents, then
// the devices' internal unknowns), solved by Newton's method with KLU.
#pragma once

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/elements/device.h"
#include "engine/elements/element.h"
#include "engine/elements/source.h"
#include "engine/integration.h"
#include "engine/plugin.h"
#include "engine/sparse.h"

namespace hostsim {

// Lines of a device's operating-point file.
inline constexpr int kOperatingPointLines = 12;

struct NewtonOutcome {
    enum class Status { Converged, NotConverged, StepRequest, Singular };
    Status status = Status::NotConverged;
    int iterations = 0;
    int worst = -1;  // unknown that failed the test, or the singular column
    double proposed_step = 0.0;
    // The outcome when a device asked for a smaller step.
    NewtonOutcome& ask(double step) {
        status = Status::StepRequest;
        proposed_step = step;
        return *this;
    }
};

// What one family's solution hands to the next: node voltages and branch
// currents (the same unknowns in every family) and each device's internal
// unknowns, of which the leading ones mean the same in every family.
struct Carry {
    std::vector<double> shared;
    std::vector<std::vector<double>> internals;
};

class System : public ServiceProvider {
public:
    // Inits and sets up every device for `family`.  `seed` (may be null)
    // gives the node voltages that imported values see during Setup.
    System(Circuit& circuit, Family family, const std::string& op_path, double tstep = 0.0, double tstop = 0.0,
           const Carry* seed = nullptr);
    ~System() override;
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    int size() const { return static_cast<int>(unknowns_.size()); }
    const std::vector<Unknown>& unknowns() const { return unknowns_; }

    Carry carry(const std::vector<double>& x) const;
    // A starting vector for this system from another family's solution.
    std::vector<double> adopt(const Carry& carry) const;

    // Newton and its homotopies (newton.cpp).
    NewtonOutcome newton(std::vector<double>& x, const Point& p, int max_iterations);
    // Newton from `x` through a large conductance to ground at every unknown
    // that is reduced in steps to none; true when the last step converged.
    bool gmin_stepping(std::vector<double>& x, const Point& p, int max_iterations);
    // Newton from `x` with every source ramped up from zero to its value;
    // true when the full value is reached.
    bool source_stepping(std::vector<double>& x, const Point& p, int max_iterations);
    // DC solution with gmin and source stepping as fall-backs; throws at the
    // netlist line `line` (the analysis) with `what` in the message when
    // nothing converges.
    void solve_dc(std::vector<double>& x, const Point& p, const std::string& what, int line);

    // Every device evaluated at x and p without loading what it returns: the
    // device sees the point as it would in an iteration.
    PluginInstance::StepRequest visit_devices(const std::vector<double>& x, const Point& p);

    // Transient history of charges, fluxes and device variables.
    void start_history(const std::vector<double>& x, double time);
    // Smallest ratio allowed/estimated local truncation error over all
    // dynamic quantities for the candidate solution x at p.
    double truncation_ratio(const std::vector<double>& x, const Point& p, Integration method) const;
    // Accepts at p the candidate that truncation_ratio() judged last, with
    // the dynamic values it gathered for it.
    void accept_judged(const Point& p);

    // Ac: solves at frequency f (Hz); x receives one complex value per unknown.
    void solve_ac(double frequency, std::vector<std::complex<double>>& x);

    // Sources.
    void set_sweep(int element, double value);
    std::vector<double> breakpoints(double tstop) const;

    // Outputs.
    double probe(const Probe& probe, const std::vector<double>& x) const;
    std::complex<double> probe_ac(const Probe& probe, const std::vector<std::complex<double>>& x) const;
    // LookupOutput for a device output; throws at the probe's line when unknown.
    int lookup_output(const Probe& probe);
    double read_output(const Probe& probe, int index);
    // Each device writes its operating-point file (2056); throws at the
    // device's line unless each leaves a regular file of
    // kOperatingPointLines lines behind.
    void write_operating_points(const std::string& path_base);

    // ServiceProvider.
    bool resolve(const std::string& name, double ids[2]) override;
    double fetch(const double ids[2]) override;
    std::string instance_name(UdmHandle state) override;

private:
    // The models of the netlist's elements with their branch currents; the
    // devices are returned to join the load order after their Init.
    std::vector<std::unique_ptr<DeviceElement>> create_elements(double tstep, double tstop);
    void build_pattern();
    std::string operating_point_path(const std::string& base, std::size_t device) const;
    // The dynamic quantities at x, in a buffer that the next call refills.
    const std::vector<DynamicValue>& dynamic_values(const std::vector<double>& x) const;
    DeviceElement* find_device(const std::string& upper_name);
    // The residual, Jacobian and row scales at x (assembly.cpp).
    PluginInstance::StepRequest assemble(const std::vector<double>& x, const Point& p, std::vector<double>& f,
                                         std::vector<double>& jacobian, std::vector<double>& row_scale);
    // call(device) for each device in order until one asks for a smaller step.
    template <typename Call>
    PluginInstance::StepRequest for_each_device(const Call& call);
    // `line` is named when KLU names no column (a pivot that is not a number).
    [[noreturn]] void throw_singular(int column, const std::string& what, int line) const;

    // Newton's vectors, kept between calls so that a time step allocates
    // nothing: residual, Jacobian values, row scales, correction, the
    // unknowns' tolerances and the residual they allow, and per unknown the
    // absolute parts of its update's and its row's tolerance.
    struct NewtonWork {
        std::vector<double> f, jacobian, scale, dx, tol, allowance, update_floor, residual_floor;
        void prepare(const std::vector<Unknown>& unknowns, const Options& o, std::size_t nonzeros);
    };

    Circuit& circuit_;
    Family family_;
    std::vector<Unknown> unknowns_;
    // In the order they load: the elements other than devices in netlist
    // order, the gmin shunt, then the devices.  The order of the sums fixes
    // the rounding of every iterate, and with it each value the plug-in is
    // handed, so recorded runs of the plug-in's calls stay comparable.
    std::vector<std::unique_ptr<ElementModel>> elements_;
    std::vector<TwoTerminal*> by_netlist_index_;  // per netlist element
    std::vector<DeviceElement*> devices_;         // in netlist order
    std::vector<Source*> sources_;                // per netlist element: its source or null
    SparsePattern pattern_;
    std::unique_ptr<KluSolver> solver_;
    NewtonWork newton_work_;
    DynamicQuantities dynamics_;
    History history_;
    mutable std::vector<DynamicValue> dynamic_now_;

    // What ServiceCallback sees.
    const std::vector<double>* present_x_ = nullptr;
    std::vector<double> seed_x_;
    double present_time_ = 0.0;
    ServiceProvider* previous_provider_ = nullptr;
};

}  // namespace hostsim
