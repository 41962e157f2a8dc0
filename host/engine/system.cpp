/*
 * Builds the equation system of one analysis from a circuit and serves it while the analysis runs.
 * The constructor numbers the unknowns, links elements, initialises the devices, fixes the matrix
 * pattern and picks the solver, each stage relying on those before it. Netlist position is the
 * common index: sources, two-terminal elements and probes are found by it, and so are the sources
 * a device imports. Solutions pass between analyses as a Carry, taken by carry() and put back by
 * adopt() and the constructor's seed. During a transient, truncation_ratio() leaves the present
 * dynamic quantities in a shared buffer, from which accept_judged() extends the history.
 */
#include "engine/system.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/condense.h"
#include "engine/device_loads.h"
#include "engine/elements/controlled.h"
#include "engine/elements/coupling.h"
#include "engine/elements/passive.h"
#include "engine/error.h"
#include "engine/numbers.h"
#include "engine/user_files.h"

namespace hostsim {
namespace {

// Identifiers handed to the plug-in for values it imports.
constexpr double kIdVoltage = 1.0;
constexpr double kIdSource = 2.0;

// Builds the model for one netlist line from its type letter. A 'D' line must not come here:
// create_elements() makes devices itself, because they need a plug-in instance, and the default
// case would throw.
std::unique_ptr<ElementModel> make_element(const Element& e, const std::vector<int>& nodes, Family family,
                                           double tstep, double tstop, double gmin) {
    switch (e.type) {
        case 'R': return std::make_unique<Resistor>(e, nodes[0], nodes[1]);
        case 'C': return std::make_unique<Capacitor>(e, nodes[0], nodes[1]);
        case 'L': return std::make_unique<Inductor>(e, nodes[0], nodes[1]);
        case 'V': return std::make_unique<VoltageSource>(e, nodes[0], nodes[1], family, tstep, tstop);
        case 'I': return std::make_unique<CurrentSource>(e, nodes[0], nodes[1], family, tstep, tstop);
        case 'E':
        case 'H': return std::make_unique<ControlledVoltageSource>(e, nodes);
        case 'G':
        case 'F': return std::make_unique<ControlledCurrentSource>(e, nodes);
        case 'K': return std::make_unique<Coupling>(e);
        case 'S': return std::make_unique<Switch>(e, nodes, gmin);
        default: throw std::logic_error("no element model for '" + e.name + "'");
    }
}

// Lines of the regular file at `path`, counted up to `limit`; -1 when
// there is no regular file.
int count_lines(const std::string& path, int limit) {
    // Taking an error_code keeps a failed status query from throwing, so it ends as -1 like a
    // missing file.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return -1;
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2.
    int lines = 0;
    std::string line;
    while (lines < limit && std::getline(in, line)) ++lines;
    return lines;
}

}  // namespace

// The order of the stages fixes the numbering: node voltages, then the elements' own unknowns in
// netlist order, then what the devices add in init(). carry() depends on the shared part coming
// first.
System::System(Circuit& circuit, Family family, const std::string& op_path, double tstep, double tstop,
               const Carry* seed)
    : circuit_(circuit), family_(family) {
    // Unknown i is the voltage of node i, so a node number indexes a solution directly, as fetch()
    // does.
    for (int i = 0; i < circuit.node_count(); ++i) unknowns_.push_back({"V(" + circuit.node_name(i) + ")", UnknownKind::Voltage, 0});
    auto devices = create_elements(tstep, tstop);
    link_elements();
    // A seed that holds switch states must have one for each switch here, in netlist order, as
    // carry() writes them.
    if (seed != nullptr && !seed->switches.empty()) {
        for (std::size_t k = 0; k < switches_.size(); ++k) switches_[k]->set_on(seed->switches[k]);
    }
    // fetch() reads through present_x_, so the vector needs valid zeros before the first device
    // can call back from init(). The pointer is to the vector object, so it survives the
    // reassignment below, once internal unknowns have lengthened the system.
    seed_x_.assign(unknowns_.size(), 0.0);
    present_x_ = &seed_x_;
    // Installed ahead of init() and setup(), so that a device importing values during them reaches
    // this System. The provider found here is put back by the destructor, hence Systems whose
    // lives overlap must end in reverse order of creation.
    previous_provider_ = service_provider();
    set_service_provider(this);

    // Init and Setup of every device; its internal unknowns follow.
    for (DeviceElement* d : devices_) d->init(family, unknowns_);
    // Made after the init() calls, so the list it receives already includes the devices' internal
    // unknowns.
    elements_.push_back(std::make_unique<GminShunt>(unknowns_));
    add_node_hold();
    // The devices join elements_ only now, after link_elements() has run over the others. Moving
    // the unique_ptr leaves each device at its address, so the raw pointers in devices_ stay
    // valid.
    for (auto& d : devices) elements_.push_back(std::move(d));
    seed_x_.assign(unknowns_.size(), 0.0);
    if (seed != nullptr) {
        // Only node voltages are seeded; branch currents and internal unknowns stay 0. This comes
        // before setup(), during which a device can fetch these voltages.
        for (int i = 0; i < circuit.node_count() && static_cast<std::size_t>(i) < seed->shared.size(); ++i) {
            seed_x_[static_cast<std::size_t>(i)] = seed->shared[static_cast<std::size_t>(i)];
        }
    }
    for (std::size_t d = 0; d < devices_.size(); ++d) devices_[d]->setup(operating_point_path(op_path, d));
    build_pattern();
    // Every element adds its dynamic quantities before the history and the device loads are
    // created, as both are sized by their number.
    for (auto& e : elements_) e->add_dynamics(dynamics_, circuit.options());
    history_ = History(dynamics_.size());
    if (family != Family::Ac) device_loads_ = DeviceLoads::for_devices(devices_, pattern_, dynamics_.size(), circuit.device_threads());
    // The cast gives null when build_pattern() chose plain KLU, and device_loads_ is null for AC.
    // Only with both present does the solver share the loads' thread pool, with each unknown
    // assigned to the part that loads it.
    auto* condensed = dynamic_cast<CondensedSolver*>(solver_.get());
    if (condensed != nullptr && device_loads_ != nullptr) {
        condensed->share_out(device_loads_->pool(), [&](int u) { return device_loads_->part_of(u); });
    }
}

// Creates the models in netlist order and returns the devices apart from elements_, for the
// constructor to append later. devices_, by_netlist_index_ and sources_ hold plain pointers into
// these objects.
std::vector<std::unique_ptr<DeviceElement>> System::create_elements(double tstep, double tstop) {
    const Netlist& n = circuit_.netlist();
    std::vector<std::unique_ptr<DeviceElement>> devices;
    // Advances only at a 'D' line, so the circuit's devices must be in the same order as those
    // lines.
    auto instance = circuit_.devices().begin();
    const double gmin = circuit_.options().gmin;
    for (std::size_t k = 0; k < n.elements.size(); ++k) {
        const Element& e = n.elements[k];
        const std::vector<int>& nodes = circuit_.nodes_of(k);
        ElementModel* model = nullptr;
        if (e.type == 'D') {
            devices.push_back(std::make_unique<DeviceElement>(e, nodes[0], nodes[1], *(instance++)->instance, gmin));
            devices_.push_back(devices.back().get());
            model = devices.back().get();
        } else {
            elements_.push_back(make_element(e, nodes, family_, tstep, tstop, gmin));
            model = elements_.back().get();
        }
        // One entry is pushed for each netlist line, null where the model is not of that type,
        // which keeps both vectors indexed by netlist position. With R1, V1, D1, sources_ becomes
        // null, V1, null.
        by_netlist_index_.push_back(dynamic_cast<TwoTerminal*>(model));
        sources_.push_back(dynamic_cast<Source*>(model));
        if (auto* s = dynamic_cast<Switch*>(model)) switches_.push_back(s);
        model->add_unknowns(unknowns_);
    }
    return devices;
}

// Gives each element a lookup by name for the others it refers to. It runs when all models exist,
// so a line may name an element that comes later in the netlist.
void System::link_elements() {
    // Built at the first lookup: most circuits have nothing to link.
    std::unordered_map<std::string_view, std::size_t> index;
    const ElementLookup find = [&](const std::string& name) -> ElementModel& {
        const auto& elements = circuit_.netlist().elements;
        if (index.empty()) {
            // The keys are views of the names held by the netlist, not copies. For a repeated name
            // emplace keeps the first.
            for (std::size_t k = 0; k < elements.size(); ++k) index.emplace(elements[k].name, k);
        }
        const auto found = index.find(name);
        TwoTerminal* model = found != index.end() ? by_netlist_index_[found->second] : nullptr;
        if (model == nullptr) throw std::logic_error("no element " + name + " to link");
        return *model;
    };
    for (auto& e : elements_) e->link(find);
}

// Releases run while this System is still the provider, so a device calling back during its
// release is answered here. A SimError must be caught because an exception leaving a destructor
// ends the program.
System::~System() {
    for (DeviceElement* d : devices_) {
        try {
            d->instance().release();
        } catch (const SimError&) {
            // Reported by the calls that follow, if any.
        }
    }
    set_service_provider(previous_provider_);
}

// With one device the base is used as it is; with D1 and D2, "op.txt" becomes "op.txt.D1" and
// "op.txt.D2". An empty base stays empty.
std::string System::operating_point_path(const std::string& base, std::size_t device) const {
    if (base.empty()) return base;
    if (devices_.size() == 1) return base;
    return base + "." + devices_[device]->element().name;
}

// Returns what the path would overwrite, worded to fit after "would replace" in the caller's
// message, or an empty string when nothing stands in the way.
std::string System::operating_point_clash(const std::string& path, const std::vector<std::string>& outputs) const {
    const std::string kind = non_regular_kind(path);
    if (!kind.empty()) return kind;
    const std::string input = netlist_file_at(path, circuit_.netlist());
    if (!input.empty()) return input;
    if (is_one_of(path, outputs)) return "an output of this run";
    return {};
}

// Each device is checked just before its own file is written, so when a later one clashes, the
// files of earlier devices have already been replaced.
void System::write_operating_points(const OperatingPointFile& op, const std::vector<std::string>& outputs) {
    for (std::size_t d = 0; d < devices_.size(); ++d) {
        const std::string path = operating_point_path(op.path(), d);
        if (op.in_own_folder()) {
            write_operating_point(*devices_[d], path);
            continue;
        }
        const std::string clash = operating_point_clash(path, outputs);
        if (!clash.empty()) {
            throw SimError(circuit_.netlist().at(devices_[d]->element().line),
                           fmt::format("{}: the operating-point file '{}' would replace {}; give another name",
                                       devices_[d]->element().name, path, clash));
        }
        replace_operating_point(*devices_[d], path);
    }
}

void System::replace_operating_point(DeviceElement& device, const std::string& path) {
    // The device writes a new file beside the target, which replaces the
    // target only once it is complete: an old file never passes for the new
    // one, and a failed write leaves the old one as it was.
    ReplacementFile file(path);
    if (file.path().empty()) {
        throw SimError(circuit_.netlist().at(device.element().line),
                       fmt::format("{}: cannot create the operating-point file '{}' ({}); does its folder exist?",
                                   device.element().name, path, file.error()));
    }
    device.instance().write_operating_point(file.path());
    // The temporary file is what gets counted, but an error names the target, which is the path
    // the user knows. It has to pass before replace_target(), or an incomplete file would take the
    // old one's place.
    check_operating_point(device, file.path(), path);
    if (!file.replace_target()) {
        throw SimError(circuit_.netlist().at(device.element().line),
                       fmt::format("{}: cannot replace the operating-point file '{}': {}", device.element().name, path,
                                   file.error()));
    }
}

void System::write_operating_point(DeviceElement& device, const std::string& path) {
    device.instance().write_operating_point(path);
    check_operating_point(device, path, path);
}

void System::check_operating_point(DeviceElement& device, const std::string& written, const std::string& path) {
    // Counting stops one line past the expected number: enough to tell that a file is too long
    // without reading it all. The error message therefore reports at most kOperatingPointLines +
    // 1.
    const int lines = count_lines(written, kOperatingPointLines + 1);
    if (lines == kOperatingPointLines) return;
    throw SimError(circuit_.netlist().at(device.element().line),
                   fmt::format("{}: the device did not write its operating-point file '{}' ({}); the "
                               "analyses after the operating point need it",
                               device.element().name, path,
                               lines < 0 ? "there is no regular file"
                                         : fmt::format("{} lines instead of {}", lines, kOperatingPointLines)));
}

// Works in two passes: all elements reserve their positions, finalize() fixes the slots, and only
// then can bind() look them up. A position reserved after finalize() would have no slot.
void System::build_pattern() {
    for (const auto& e : elements_) e->reserve(pattern_);
    pattern_.finalize(size());
    for (const auto& e : elements_) e->bind(pattern_);
    // AC values are complex, which the condensed solver is not set up for here, so AC takes KLU
    // whatever the condense option says.
    if (family_ == Family::Ac || !circuit_.options().condense) {
        solver_ = std::make_unique<KluSolver>(pattern_, family_ == Family::Ac);
        return;
    }
    // One block per device, in the order of devices_, listing the internal unknowns the solver may
    // eliminate.
    std::vector<std::vector<int>> blocks;
    for (const DeviceElement* d : devices_) blocks.emplace_back(d->internal_unknowns().begin(), d->internal_unknowns().end());
    solver_ = std::make_unique<CondensedSolver>(pattern_, blocks);
}

// Packs a solution so that a System of another family can start from it. Internal unknowns are
// kept per device, apart from the shared ones, because their numbers belong to this System.
Carry System::carry(const std::vector<double>& x) const {
    Carry c;
    // Nodes and element branches come first and have the same numbers in
    // every family.
    const auto shared = static_cast<std::size_t>(circuit_.node_count()) +
                        static_cast<std::size_t>(std::count_if(unknowns_.begin(), unknowns_.end(), [](const Unknown& u) {
                            return u.kind == UnknownKind::Current;
                        }));
    c.shared.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(shared));
    for (const DeviceElement* d : devices_) {
        std::vector<double> internal;
        for (int u : d->internal_unknowns()) internal.push_back(x[static_cast<std::size_t>(u)]);
        c.internals.push_back(internal);
    }
    for (const Switch* s : switches_) c.switches.push_back(s->on());
    return c;
}

// The inverse of carry() for the values: each is placed under this System's own numbering. Lengths
// may differ; surplus values are dropped and unknowns without one start at 0. Switch states are
// not applied here but by the constructor.
std::vector<double> System::adopt(const Carry& c) const {
    std::vector<double> out(unknowns_.size(), 0.0);
    for (std::size_t i = 0; i < c.shared.size() && i < out.size(); ++i) out[i] = c.shared[i];
    for (std::size_t d = 0; d < devices_.size() && d < c.internals.size(); ++d) {
        const auto mine = devices_[d]->internal_unknowns();
        for (std::size_t v = 0; v < mine.size() && v < c.internals[d].size(); ++v) {
            out[static_cast<std::size_t>(mine[v])] = c.internals[d][v];
        }
    }
    return out;
}

unsigned System::load_parts() const { return device_loads_ != nullptr ? device_loads_->parts() : 1u; }

void System::for_unknown_runs(const std::function<void(std::size_t, std::size_t)>& each) {
    for_each_run(device_loads_.get(), DeviceLoads::Items::Unknowns, unknowns_.size(),
                 [&](unsigned, std::size_t begin, std::size_t end) { each(begin, end); });
}

// The result is a reference to a buffer that the next call overwrites, so two sets of values
// cannot be held at once.
const std::vector<double>& System::dynamic_values(const std::vector<double>& x) const {
    dynamic_now_.resize(dynamics_.size());
    for_each_run(device_loads_.get(), DeviceLoads::Items::Quantities, dynamics_.size(),
                 [&](unsigned, std::size_t begin, std::size_t end) { dynamics_.write_run(x, dynamic_now_, begin, end); });
    return dynamic_now_;
}

void System::start_history(const std::vector<double>& x, double time) { history_.start(dynamic_values(x), time); }

// Takes the values that truncation_ratio() left in dynamic_now_ instead of computing them again.
// It must therefore follow the judging of the same solution, with no other call of
// dynamic_values() between them. The history turns only after all runs have been written.
void System::accept_judged(const Point& p) {
    for_each_run(device_loads_.get(), DeviceLoads::Items::Quantities, dynamics_.size(),
                 [&](unsigned, std::size_t begin, std::size_t end) { history_.accept_run(dynamic_now_, p, begin, end); });
    history_.turn(p);
}

double System::truncation_ratio(const std::vector<double>& x, const Point& p, Integration method) const {
    // The list of shared charges is gathered again only when the dynamics report a change;
    // otherwise the last one serves.
    if (dynamics_.take_shared_charges_changed()) {
        shared_charges_.clear();
        for (const DeviceElement* d : devices_) d->add_shared_charges(shared_charges_);
    }
    const std::vector<double>& now = dynamic_values(x);
    // Where the history cannot judge the step yet, the large ratio means that truncation sets no
    // limit.
    if (!history_.prepare_truncation(now, shared_charges_, method)) return History::kLargeRatio;
    // Each part over the quantities it owns, whose history its thread wrote.
    std::vector<double>& ratios = truncation_ratios_;
    // Each part writes only its own entry, so threads need no lock. Starting from the large ratio
    // leaves a part without quantities out of the minimum: 3.0, 1.2 and an untouched entry give
    // 1.2.
    ratios.assign(load_parts(), History::kLargeRatio);
    for_each_run(device_loads_.get(), DeviceLoads::Items::Quantities, dynamics_.size(),
                 [&](unsigned part, std::size_t begin, std::size_t end) {
                     ratios[part] = std::min(ratios[part], history_.truncation_ratio_run(now, dynamics_, p, method,
                                                                                         circuit_.options(), begin, end));
                 });
    return *std::min_element(ratios.begin(), ratios.end());
}

// The element is a netlist index and must be that of a source, since the entries of other elements
// are null.
void System::set_sweep(int element, double value) { sources_[static_cast<std::size_t>(element)]->sweep(value); }

std::vector<double> System::breakpoints(double tstop) const {
    std::vector<double> all;
    for (const Source* s : sources_) {
        if (s == nullptr) continue;
        const auto b = s->breakpoints(tstop);
        all.insert(all.end(), b.begin(), b.end());
    }
    all.push_back(tstop);
    std::sort(all.begin(), all.end());
    // Only exactly equal times merge: 0, 1e-6, 1e-6 and a tstop of 1e-3 leave 0, 1e-6, 1e-3, while
    // times a rounding apart both stay. The list is never empty, as tstop is in it.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// Does the lookups by name once, so that read() and read_ac() can work from pointers and numbers
// at every point.
System::ProbeSlot System::resolve_probe(const Probe& p) {
    ProbeSlot slot;
    slot.kind = p.kind;
    switch (p.kind) {
        case Probe::Kind::Voltage:
            slot.node = circuit_.find_node(p.node);
            slot.node2 = p.node2.empty() ? -1 : circuit_.find_node(p.node2);
            break;
        case Probe::Kind::Current:
            slot.element = by_netlist_index_[static_cast<std::size_t>(circuit_.find_element(p.element))];
            break;
        case Probe::Kind::DeviceOutput: {
            const int k = circuit_.find_element(p.element);
            // An unknown name and an element that is not a device both end as null, and so share
            // the error below.
            slot.device = k < 0 ? nullptr : dynamic_cast<DeviceElement*>(by_netlist_index_[static_cast<std::size_t>(k)]);
            if (slot.device == nullptr) {
                throw SimError(circuit_.netlist().at(p.line), fmt::format("{}: there is no device '{}'", p.label, p.element));
            }
            slot.output = slot.device->instance().lookup_output(p.output);
            slot.device->note_output_read();
            if (slot.output <= 0) {
                throw SimError(circuit_.netlist().at(p.line),
                               fmt::format("{}: the device has no output '{}'", p.label, p.output));
            }
            break;
        }
    }
    return slot;
}

// A device output comes from the state the device holds at the moment and ignores x, so it matches
// x only if the device was last evaluated there. Currents likewise use present_time_.
double System::read(const ProbeSlot& slot, const std::vector<double>& x) const {
    switch (slot.kind) {
        case Probe::Kind::Voltage: return value_at(x, slot.node) - value_at(x, slot.node2);
        case Probe::Kind::Current: return slot.element->current(x, present_time_);
        case Probe::Kind::DeviceOutput: return slot.device->instance().read_output(slot.output);
    }
    return 0.0;
}

std::complex<double> System::read_ac(const ProbeSlot& slot, const std::vector<std::complex<double>>& x) const {
    switch (slot.kind) {
        case Probe::Kind::Voltage: return value_at(x, slot.node) - value_at(x, slot.node2);
        case Probe::Kind::Current: return slot.element->current_ac(x);
        // A device output is a real number and gets a zero imaginary part.
        case Probe::Kind::DeviceOutput: return slot.device->instance().read_output(slot.output);
    }
    return 0.0;
}

// Turns a name from the plug-in into a pair that fetch() understands: the kind of value and its
// index. If "V(out)" is node 3, the pair is 1, 3 and fetch() returns entry 3 of the present
// solution.
bool System::resolve(const std::string& name, double ids[2]) {
    std::string text = name;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    while (!text.empty() && blank(text.front())) text.erase(0, 1);
    const std::string node = voltage_name(text);
    if (!node.empty()) {
        const int i = circuit_.find_node(node);
        // Only -2 means that there is no such node. Other negative numbers pass, and fetch()
        // answers them with 0.
        if (i == -2) return false;
        ids[0] = kIdVoltage;
        ids[1] = i;
        return true;
    }
    const int k = circuit_.find_element(to_upper(text));
    if (k < 0 || sources_[static_cast<std::size_t>(k)] == nullptr) return false;
    ids[0] = kIdSource;
    ids[1] = k;
    return true;
}

// Called with the pair made by resolve(). Voltages come from the vector present_x_ points at,
// sources from their value at present_time_; an index out of range or an unknown kind gives 0
// rather than an error.
double System::fetch(const double ids[2]) {
    const int index = static_cast<int>(ids[1]);
    if (ids[0] == kIdVoltage) {
        if (index < 0 || index >= circuit_.node_count()) return 0.0;
        return (*present_x_)[static_cast<std::size_t>(index)];
    }
    if (ids[0] == kIdSource && index >= 0 && static_cast<std::size_t>(index) < sources_.size()) {
        const Source* s = sources_[static_cast<std::size_t>(index)];
        return s != nullptr ? s->value(present_time_) : 0.0;
    }
    return 0.0;
}

// Finds the device by comparing state handles, and returns an empty name when the handle belongs
// to none of this System's devices.
std::string System::instance_name(UdmHandle state) {
    for (DeviceElement* d : devices_) {
        if (d->instance().state_handle() == state) return d->element().name;
    }
    return {};
}

}  // namespace hostsim
