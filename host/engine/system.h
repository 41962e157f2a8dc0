// The system of equations of one analysis family over a circuit: modified
// nodal analysis of its elements (node voltages, then branch currents, then
// the devices' internal unknowns), solved by Newton's method with KLU.
#pragma once

#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/elements/device.h"
#include "engine/elements/element.h"
#include "engine/elements/source.h"
#include "engine/elements/switch.h"
#include "engine/integration.h"
#include "engine/operating_point_file.h"
#include "engine/plugin.h"
#include "engine/sparse.h"

namespace hostsim {

class DeviceLoads;
class NodeHold;

// Lines of a device's operating-point file.
inline constexpr int kOperatingPointLines = 12;

struct LaggedBlock;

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

// One linear solve of Newton as a watch sees it: the matrix as factored
// (held rows included), the right-hand side, the update the solver gave,
// each unknown's tolerance of an update, and how many unknowns the solver
// condensed away.
struct NewtonSolve {
    const SparsePattern& pattern;
    const std::vector<double>& jacobian;
    const std::vector<double>& rhs;
    const std::vector<double>& update;
    const std::vector<double>& tolerance;
    int condensed = 0;
};

// Shows every Newton solve on the calling thread to `watch` (empty: none),
// so that tests can check an update against another solver's.
void watch_newton_solves(std::function<void(const NewtonSolve&)> watch);

// What one family's solution hands to the next: node voltages and branch
// currents (the same unknowns in every family) and each device's internal
// unknowns, of which the leading ones mean the same in every family.
struct Carry {
    std::vector<double> shared;
    std::vector<std::vector<double>> internals;
    std::vector<bool> switches;  // each switch's state, in netlist order
};

// The node voltages of the .ic lines, 0 at every other node, as a carry
// for a transient that starts without an operating point (uic).
Carry initial_voltages(const Circuit& circuit);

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
    // Newton from `x` with each device's lagged unknowns (lagged.cpp) held
    // between solutions of the rest and moved by a secant iteration on their
    // own equations, then released; true when the released Newton converges.
    bool lagged_stepping(std::vector<double>& x, const Point& p, int max_iterations);
    // DC solution with lagged, gmin and source stepping as fall-backs; throws at the
    // netlist line `line` (the analysis) with `what` in the message when
    // nothing converges.  The switches then take the states their controls
    // give, and the circuit is solved again until they keep them
    // (switching.cpp).
    void solve_dc(std::vector<double>& x, const Point& p, const std::string& what, int line);

    // Switches (switching.cpp).  The earliest fraction of the step from
    // `before` to `after` at which a switch's control crosses into a change
    // of its state; none when the state of every switch holds at `after`.
    std::optional<double> switch_crossing(const std::vector<double>& before, const std::vector<double>& after) const;
    // Every switch takes the state its control at x gives; returns the
    // first that changed it, null when none did.
    const Switch* update_switches(const std::vector<double>& x);

    // Initial conditions (initial_conditions.cpp).  While held, the .ic
    // nodes stay at their values.
    void hold_initial_conditions(bool on);
    // The vector a transient starts from under uic: the carry's node
    // voltages, the inductors' IC= currents and 0 elsewhere.
    std::vector<double> initial_conditions(const Carry& voltages) const;
    // The history started from x at time 0 with the capacitors' IC= charges.
    void start_history_at_initial_conditions(const std::vector<double>& x);

    // Whether the history of some device reaches its equations.
    bool history_reaches_equations() const;

    // Each device that must see the accepted points (at x, or at `next`, the
    // first iterate of the step at p) evaluated at x and p without loading
    // what it returns: the device sees the point as it would in an iteration.
    PluginInstance::StepRequest show_accepted_point(const std::vector<double>& x, const std::vector<double>& next,
                                                    const Point& p);

    // Transient history of charges, fluxes and device variables.
    void start_history(const std::vector<double>& x, double time);
    // The longest step the local truncation error of every dynamic
    // quantity allows for the candidate solution x at p, relative to p's.
    double truncation_ratio(const std::vector<double>& x, const Point& p, Integration method) const;
    // Accepts at p the candidate that truncation_ratio() judged last, with
    // the dynamic values it gathered for it.
    void accept_judged(const Point& p);
    // Runs each(begin, end) over every unknown in runs, on the device loads'
    // threads each over the unknowns it owns (see DeviceLoads), or here over
    // all: for passes over the unknowns that leave a device's internal ones
    // in the cache of the thread that evaluates it.
    void for_unknown_runs(const std::function<void(std::size_t, std::size_t)>& each);

    // Ac: solves at frequency f (Hz); x receives one complex value per unknown.
    void solve_ac(double frequency, std::vector<std::complex<double>>& x);

    // Sources.
    void set_sweep(int element, double value);
    std::vector<double> breakpoints(double tstop) const;

    // Outputs: a probe is resolved once per analysis to what it reads, so
    // that recording a point searches no names.  Resolving a device output
    // asks the device for its index (LookupOutput) and throws at the probe's
    // line when the device has none.
    struct ProbeSlot {
        Probe::Kind kind = Probe::Kind::Voltage;
        int node = -1, node2 = -1;              // Voltage: the unknowns, -1 for ground
        const TwoTerminal* element = nullptr;  // Current
        DeviceElement* device = nullptr;       // DeviceOutput
        int output = 0;                        // DeviceOutput: the device's index
    };
    ProbeSlot resolve_probe(const Probe& probe);
    // A device output reads the device's value at its last evaluation.
    double read(const ProbeSlot& slot, const std::vector<double>& x) const;
    std::complex<double> read_ac(const ProbeSlot& slot, const std::vector<std::complex<double>>& x) const;
    // Each device writes its operating-point file (2056); throws at the
    // device's line unless each leaves a regular file of
    // kOperatingPointLines lines behind.  Outside the run's own folder a
    // file is written only where nothing or a regular file stands that is
    // neither the netlist, an included file nor one of the run's `outputs`.
    void write_operating_points(const OperatingPointFile& op, const std::vector<std::string>& outputs);

    // ServiceProvider.
    bool resolve(const std::string& name, double ids[2]) override;
    double fetch(const double ids[2]) override;
    std::string instance_name(UdmHandle state) override;

private:
    // The models of the netlist's elements with their branch currents; the
    // devices are returned to join the load order after their Init.
    std::vector<std::unique_ptr<DeviceElement>> create_elements(double tstep, double tstop);
    // Each element finds the elements it refers to.
    void link_elements();
    // solve_dc with the switches' states as they are (newton.cpp).
    void solve_dc_at_fixed_states(std::vector<double>& x, const Point& p, const std::string& what, int line);
    void build_pattern();
    // The hold of the .ic nodes, when the netlist has any, joins the elements.
    void add_node_hold();
    std::string operating_point_path(const std::string& base, std::size_t device) const;
    // What the operating-point file at `path` would replace that it must
    // not ("a directory", "the netlist", ...); empty when it may be written.
    std::string operating_point_clash(const std::string& path, const std::vector<std::string>& outputs) const;
    // The device's file written beside `path` and renamed over it once it
    // holds kOperatingPointLines lines; throws at the device's line otherwise.
    void replace_operating_point(DeviceElement& device, const std::string& path);
    // The device's file written at `path` itself, in the run's own folder.
    void write_operating_point(DeviceElement& device, const std::string& path);
    // Throws at the device's line unless `written` holds kOperatingPointLines
    // lines; `path` is the file's name for the message.
    void check_operating_point(DeviceElement& device, const std::string& written, const std::string& path);
    // The dynamic quantities at x, in a buffer that the next call refills.
    const std::vector<double>& dynamic_values(const std::vector<double>& x) const;
    // The residual, Jacobian and row scales at x (assembly.cpp).
    PluginInstance::StepRequest assemble(const std::vector<double>& x, const Point& p, std::vector<double>& f,
                                         std::vector<double>& jacobian, std::vector<double>& row_scale);
    // `line` is named when KLU names no column (a pivot that is not a number).
    [[noreturn]] void throw_singular(int column, const std::string& what, int line) const;
    // Newton, then each homotopy from x; `first` is Newton's own outcome.
    bool solve_dc_by_any(std::vector<double>& x, const Point& p, NewtonOutcome& first);
    // Throws at a device's line when its junction lies beyond the hottest
    // the model holds at the solution just found.
    void check_junction_temperatures(const std::string& what);
    [[noreturn]] void throw_overheated(std::size_t device, double temperature, const std::string& what) const;
    // Whether Newton accepts an iterate that passed only once the devices,
    // shown it, leave every residual within tolerance there too.
    bool takes_second_look(const Point& p) const;
    // Whether the residual of the point just assembled lies within Newton's
    // tolerances at x.
    bool residual_within_tolerance(const std::vector<double>& x);
    struct UpdateJudgement;
    UpdateJudgement judge_updates(const std::vector<double>& x);
    // The parts that the passes by runs split into: the device loads', or one.
    unsigned load_parts() const;
    // While unknowns are held: each held row becomes "this unknown stays",
    // its residual and Jacobian row kept aside in hold_.
    void hold_rows(std::vector<double>& f, std::vector<double>& jacobian);
    // Each device's lagged unknowns, found from the pattern of its entries.
    std::vector<std::vector<int>> lagged_blocks() const;
    // The lagged blocks, marked as held (not yet active).
    std::vector<LaggedBlock> hold_lagged();
    // Each block's model from the devices' Jacobian of its rows, as the last
    // assembly left it.
    void model_from_devices(std::vector<LaggedBlock>& blocks) const;
    // The device's output TEMP_JNCT after its last evaluation.
    static double junction_temperature(DeviceElement& d);
    // Keeps in overheat_ the hottest device junction beyond the hottest the
    // model holds, after its last evaluation.
    void note_overheat();

    // What Newton's update test found over a run of unknowns: the largest
    // update and residual against their tolerances, the largest update of
    // the iteration before among the unknowns tested, the first unknown with
    // the largest of either (-1: none above 0), and the first unknown whose
    // update is not finite (-1: none).
    struct alignas(64) UpdateJudgement {
        double worst_ratio = 0.0, worst_update = 0.0, worst_before = 0.0, worst_residual = 0.0;
        int worst = -1;
        int not_finite = -1;
        // Adds another run's judgement, as if its unknowns had been judged
        // in index order with these.
        void merge(const UpdateJudgement& o);
    };

    // Newton's vectors, kept between calls so that a time step allocates
    // nothing: residual, Jacobian values, row scales, correction, the
    // unknowns' tolerances, and per unknown the absolute parts of its
    // update's and its row's tolerance; with the pattern's rows, each as the
    // slots and columns of its entries, and each slot's column.  The
    // Jacobian of the iteration before, whether each unknown's column has
    // changed since, and each unknown's update against its tolerance in the
    // iteration before serve the update test (newton.cpp).
    struct NewtonWork {
        std::vector<double> f, jacobian, scale, dx, tol, update_floor, residual_floor;
        std::vector<int> row_start, row_slot, row_column, slot_column;
        std::vector<double> previous_jacobian, previous_update;
        std::vector<char> column_moved;
        std::vector<UpdateJudgement> judgements;  // per part of the device loads
        void prepare(const std::vector<Unknown>& unknowns, const Options& o, const SparsePattern& pattern);
        void index_rows(const SparsePattern& pattern);
        // Notes the columns [begin, end) of the Jacobian just assembled: all
        // as changed at the first iteration, else those that differ from the
        // iteration before, kept in previous_jacobian.
        void note_moved_columns(bool first, std::size_t begin, std::size_t end, const SparsePattern& pattern);
        // Keeps the Jacobian as previous_jacobian; the assembly overwrites
        // the buffer that jacobian is left with.
        void keep_jacobian();
        // Internal unknown i's update against the tolerance of its own
        // equation (newton.cpp), the other unknowns taken at x + dx.
        double update_in_own_equation(std::size_t i, const std::vector<double>& x, const Options& o) const;
        // The update test over the unknowns [begin, end), added to `out`;
        // stops at an update that is not finite.
        void judge_updates(std::size_t begin, std::size_t end, const std::vector<double>& x,
                           const std::vector<Unknown>& unknowns, const Options& o, UpdateJudgement& out);
        double allowance(std::size_t row) const;
        double residual_tolerance(std::size_t row, const Options& o) const;
        // The row's tolerance without the allowance, at most residual_tolerance().
        double own_tolerance(std::size_t row, const Options& o) const { return o.reltol * scale[row] + residual_floor[row]; }
    };

    // Unknowns held by lagged_stepping: the mask, and per held row the
    // residual and the Jacobian values that hold_rows replaced.
    struct Hold {
        std::vector<char> held;
        std::vector<double> residual, jacobian;
        bool active = false;
    };

    // The device whose junction lagged stepping found beyond the hottest the
    // model holds (where the rest found no solution), with its temperature.
    struct Overheat {
        int device = -1;
        double temperature = 0.0;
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
    std::vector<Switch*> switches_;               // in netlist order
    SparsePattern pattern_;
    // KLU on the whole matrix, or (Newton's, unless .options condense=0) on
    // the matrix with each device's internal unknowns condensed onto its pins.
    std::unique_ptr<LinearSolver> solver_;
    NodeHold* node_hold_ = nullptr;  // among elements_, null without .ic
    NewtonWork newton_work_;
    Hold hold_;
    Overheat overheat_;
    // The devices' loads on the circuit's threads; null: one after the other.
    std::unique_ptr<DeviceLoads> device_loads_;
    DynamicQuantities dynamics_;
    History history_;
    mutable std::vector<double> dynamic_now_;
    mutable SharedCharges shared_charges_;  // the devices', gathered again when one changed
    mutable std::vector<double> truncation_ratios_;  // per part of the device loads

    // What ServiceCallback sees.
    const std::vector<double>* present_x_ = nullptr;
    std::vector<double> seed_x_;
    double present_time_ = 0.0;
    ServiceProvider* previous_provider_ = nullptr;
};

}  // namespace hostsim
