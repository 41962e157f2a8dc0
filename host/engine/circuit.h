// The circuit built from a netlist, and the system of equations of one
// analysis family over it: modified nodal analysis of the elements plus the
// entries of every device instance, solved by Newton's method with KLU.
#pragma once

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/sparse.h"
#include "engine/waveform.h"

namespace hostsim {

struct Device {
    const Element* element = nullptr;
    int anode = -1;    // node index, -1 for ground
    int cathode = -1;
    std::string parameter_list;  // every parameter in schema order
    std::unique_ptr<PluginInstance> instance;
};

// Topology and checks that need no analysis: node names, element nodes,
// device parameters against the plug-in's schema, DC paths to ground and the
// probes of the output requests.
class Circuit {
public:
    // `plugin` may be null when the netlist has no device line.
    Circuit(const Netlist& netlist, const PluginLibrary* plugin);

    const Netlist& netlist() const { return netlist_; }
    const Options& options() const { return netlist_.options; }
    int node_count() const { return static_cast<int>(node_names_.size()); }
    const std::string& node_name(int i) const { return node_names_[static_cast<std::size_t>(i)]; }
    // -1 for ground, -2 when there is no such node.
    int find_node(const std::string& lower_name) const;
    // Node indices of element k (two of them).
    const std::vector<int>& nodes_of(std::size_t element) const { return element_nodes_[element]; }
    // Index of the element with this upper-case name, -1 when none.
    int find_element(const std::string& upper_name) const;
    std::vector<Device>& devices() { return devices_; }
    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    // Throws at the probe's line when it names no node, source or device.
    void check_probe(const Probe& probe) const;

private:
    void check_dc_paths();
    const Netlist& netlist_;
    std::vector<std::string> node_names_;
    std::vector<std::vector<int>> element_nodes_;
    std::vector<Device> devices_;
    std::vector<std::string> warnings_;
};

enum class UnknownKind { Voltage, Current, Internal };
struct Unknown {
    std::string name;
    UnknownKind kind = UnknownKind::Voltage;
    int line = 0;
};

// Where the equations are evaluated.
struct Point {
    double time = 0.0;
    double step = 0.0;
    // The integration formula: dx/dt = coefficient x + previous x[n-1]
    // + previous2 x[n-2] + rate (dx/dt)[n-1].  coefficient = d(dx/dt)/dx is
    // what the device is given; 0 means no time derivatives at all.
    double coefficient = 0.0;
    double previous = 0.0;
    double previous2 = 0.0;
    double rate = 0.0;
    double source_scale = 1.0;
    double gmin = 0.0;         // extra conductance of gmin stepping
    double min_step = 0.0;
};

enum class Integration { BackwardEuler, Trapezoidal, Gear2 };
// The formula's coefficients for a step h after a step h1 into `p`.
void set_integration(Point& p, Integration method, double h, double h1);
// Error constant C of the formula: local error = C h^(k+1) times the
// (k+1)-th derivative, k its order.
double error_constant(Integration method);

struct NewtonOutcome {
    enum class Status { Converged, NotConverged, StepRequest, Singular };
    Status status = Status::NotConverged;
    int iterations = 0;
    int worst = -1;  // unknown that failed the test, or the singular column
    double proposed_step = 0.0;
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

    Family family() const { return family_; }
    int size() const { return static_cast<int>(unknowns_.size()); }
    const std::vector<Unknown>& unknowns() const { return unknowns_; }
    const Circuit& circuit() const { return circuit_; }

    Carry carry(const std::vector<double>& x) const;
    // A starting vector for this system from another family's solution.
    std::vector<double> adopt(const Carry& carry) const;

    NewtonOutcome newton(std::vector<double>& x, const Point& p, int max_iterations);
    // Newton from `x` through a large conductance to ground at every unknown
    // that is reduced in steps to none; true when the last step converged.
    bool gmin_stepping(std::vector<double>& x, const Point& p, int max_iterations);
    // DC solution with gmin and source stepping as fall-backs; throws with
    // `what` in the message when nothing converges.
    void solve_dc(std::vector<double>& x, const Point& p, const std::string& what);
    [[noreturn]] void throw_singular(int column, const std::string& what) const;

    // Transient history of charges, fluxes and device variables.
    void start_history(const std::vector<double>& x, double time);
    void accept(const std::vector<double>& x, const Point& p);
    // Smallest ratio allowed/estimated local truncation error over all
    // dynamic quantities for the candidate solution x at p;
    // a large number when the history is too short to estimate.
    double truncation_ratio(const std::vector<double>& x, const Point& p, Integration method, int* worst = nullptr) const;
    std::string describe_state(int state) const;

    // Ac: solves at frequency f (Hz); x receives one complex value per unknown.
    void solve_ac(double frequency, std::vector<std::complex<double>>& x);

    // Sources.
    void set_sweep(int element, double value);
    double source_value(std::size_t element, double time) const;
    std::vector<double> breakpoints(double tstop) const;

    // Outputs.
    double probe(const Probe& probe, const std::vector<double>& x) const;
    std::complex<double> probe_ac(const Probe& probe, const std::vector<std::complex<double>>& x, double frequency) const;
    // LookupOutput for a device output; throws at the probe's line when unknown.
    int lookup_output(const Probe& probe);
    double read_output(const Probe& probe, int index);
    void write_operating_points(const std::string& path_base);
    std::string operating_point_path(const std::string& base, std::size_t device) const;

    // ServiceProvider.
    bool resolve(const std::string& name, double ids[2]) override;
    double fetch(const double ids[2]) override;
    std::string instance_name(UdmHandle state) override;

    std::uint64_t evaluations() const { return evaluations_; }

private:
    struct DeviceMap {
        std::vector<int> variable;   // variable -> unknown, -1 for ground
        std::vector<int> entry_slot; // entry -> slot in the pattern, -1 when dropped
        int state_base = 0;          // first state of its variables
        std::vector<double> solution;
        std::vector<double> derivative_scale;  // per variable: largest |v/a| of its derivative entries
        int pin_slots[4] = {-1, -1, -1, -1};   // gmin between the pins
    };
    struct Stamp {
        int slots[5] = {-1, -1, -1, -1, -1};
        int branch = -1;  // unknown of the branch current
        int state = -1;   // dynamic state
    };

    PluginInstance::StepRequest assemble(const std::vector<double>& x, const Point& p, std::vector<double>& f,
                                         std::vector<double>& jacobian, std::vector<double>& row_scale);
    void build_pattern();
    double state_value(int state, const std::vector<double>& x) const;
    double node_value(int node, const std::vector<double>& x) const { return node < 0 ? 0.0 : x[static_cast<std::size_t>(node)]; }

    Circuit& circuit_;
    Family family_;
    std::vector<Unknown> unknowns_;
    std::vector<Stamp> stamps_;  // per element
    std::vector<DeviceMap> maps_;
    std::vector<SourceFunction> sources_;  // per element (V and I only)
    int sweep_element_ = -1;
    double sweep_value_ = 0.0;
    SparsePattern pattern_;
    std::unique_ptr<KluSolver> solver_;
    std::vector<int> node_diagonal_;      // slot of each node's diagonal
    std::vector<int> internal_diagonal_;  // slots of internal diagonals
    std::vector<int> internal_unknowns_;

    // States: kind per state and history.
    enum class StateKind { Capacitor, Inductor, DeviceVariable };
    struct State {
        StateKind kind;
        int owner;     // element index or device index
        int variable;  // device variable
    };
    std::vector<State> states_;
    std::vector<double> history_[4];  // accepted values, newest first
    std::vector<double> history_rate_;  // derivative at the newest accepted point
    double history_time_[4] = {0, 0, 0, 0};
    int history_count_ = 0;

    // What ServiceCallback sees.
    const std::vector<double>* present_x_ = nullptr;
    std::vector<double> seed_x_;
    double present_time_ = 0.0;
    ServiceProvider* previous_provider_ = nullptr;
    std::uint64_t evaluations_ = 0;
};

}  // namespace hostsim
