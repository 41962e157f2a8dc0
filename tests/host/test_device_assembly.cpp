// A device element loads its entries through the slots, rows and residual
// terms it bound once; this must give, bit for bit, what loading each entry
// straight from the plug-in's rows, columns and flags gives: the same sums
// in the same order into every Jacobian slot and residual row, the same row
// scales and the same dynamic values, which the system's table of dynamic
// quantities gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/elements/device.h"
#include "engine/integration.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/sparse.h"

namespace hostsim::test {
namespace {

// The residual, Jacobian and row scales of one device, loaded entry by entry
// as the plug-in hands them over.
struct Loaded {
    std::vector<double> f, jacobian, scale;
};

class Straightforward {
public:
    Straightforward(const SparsePattern& pattern, std::vector<int> variable, double gmin, int first_dynamic)
        : pattern_(pattern), variable_(std::move(variable)), gmin_(gmin), first_dynamic_(first_dynamic),
          derivative_scale_(variable_.size(), 0.0) {}

    // What the device's last Evaluate (at x and p) stands for.
    Loaded load(const PluginInstance& instance, const std::vector<double>& x, const Point& p, const History& h) {
        const PluginInstance::Contents blocks = instance.read_blocks();
        shares.clear();
        Loaded out{std::vector<double>(x.size(), 0.0), std::vector<double>(static_cast<std::size_t>(pattern_.nonzeros()), 0.0),
                   std::vector<double>(x.size(), 0.0)};
        auto residual = [&](int row, double v) {
            if (row < 0) return;
            out.f[static_cast<std::size_t>(row)] += v;
            out.scale[static_cast<std::size_t>(row)] = std::max(out.scale[static_cast<std::size_t>(row)], std::fabs(v));
        };
        auto jacobian = [&](int row, int column, double v) {
            const int slot = pattern_.slot_or_none(row, column);
            if (slot >= 0) out.jacobian[static_cast<std::size_t>(slot)] += v;
        };
        std::vector<double> solution;
        for (int u : variable_) solution.push_back(u < 0 ? 0.0 : x[static_cast<std::size_t>(u)]);
        const int a = variable_[0], b = variable_[1];
        const double gi = gmin_ * (solution[0] - solution[1]);
        residual(a, gi);
        residual(b, -gi);
        jacobian(a, a, gmin_);
        jacobian(a, b, -gmin_);
        jacobian(b, a, -gmin_);
        jacobian(b, b, gmin_);
        for (const auto& e : blocks.entries) {
            const int row = variable_[static_cast<std::size_t>(e.row)];
            const auto column = static_cast<std::size_t>(e.column);
            jacobian(row, variable_[column], e.value);
            if ((e.flags & UDM_FLAG_LINEARISED) != 0) continue;
            // An equation at ground holds its charges together too.
            if ((e.flags & UDM_FLAG_DERIVATIVE) != 0 && p.coefficient != 0.0) {
                shares[e.row].push_back({static_cast<std::size_t>(first_dynamic_ + e.column), e.value / p.coefficient});
            }
            if (row < 0) continue;
            if ((e.flags & UDM_FLAG_DERIVATIVE) == 0) {
                residual(row, e.value * solution[column]);
                continue;
            }
            if (p.coefficient == 0.0) continue;
            const double c = e.value / p.coefficient;
            derivative_scale_[column] = std::max(derivative_scale_[column], std::fabs(c));
            residual(row, c * h.rate(p, static_cast<std::size_t>(first_dynamic_ + e.column), solution[column]));
        }
        for (std::size_t r = 0; r < variable_.size(); ++r) residual(variable_[r], -blocks.rhs[r]);
        return out;
    }

    // The rates of the last load's derivative entries, by the device's
    // equation: quantity and coefficient.
    std::map<int, std::vector<SharedCharges::Member>> shares;

    // The equations that hold the rates of two quantities or more, each
    // with its members sorted.
    std::vector<std::vector<std::pair<std::size_t, double>>> shared_groups() const {
        std::vector<std::vector<std::pair<std::size_t, double>>> out;
        for (const auto& [row, members] : shares) {
            std::vector<std::pair<std::size_t, double>> group;
            for (const auto& m : members) group.emplace_back(m.quantity, m.weight);
            std::sort(group.begin(), group.end());
            if (group.front().first != group.back().first) out.push_back(group);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Each variable's dynamic value at x with its rate tolerance.
    struct DynamicValue {
        double value;
        std::optional<double> rate_tolerance;
    };
    std::vector<DynamicValue> dynamic_values(const std::vector<double>& x, const Options& o) const {
        std::vector<DynamicValue> out;
        for (std::size_t v = 0; v < variable_.size(); ++v) {
            const double value = variable_[v] < 0 ? 0.0 : x[static_cast<std::size_t>(variable_[v])];
            if (derivative_scale_[v] == 0.0) {
                out.push_back({value, std::nullopt});
            } else {
                out.push_back({value, o.abstol / derivative_scale_[v]});
            }
        }
        return out;
    }

private:
    const SparsePattern& pattern_;
    std::vector<int> variable_;
    double gmin_;
    int first_dynamic_;
    std::vector<double> derivative_scale_;
};

void expect_bitwise(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << what << "[" << i << "]: " << got[i] << " against " << want[i];
    }
}

// Loads the first device of the netlist (anode "a", cathode "k" or ground)
// in the transient family at a few points, some of them without time
// derivatives, and compares every load with the straightforward one.
// `shared_seen`: how many groups of shared charges the loads with
// derivatives gave.
void compare_loads(const std::string& plugin_path, const std::string& device_line, int first_dynamic,
                   std::size_t* shared_seen = nullptr) {
    const Netlist netlist = parse_netlist("device assembly\nV1 a 0 1\nR1 k 0 1\n" + device_line + "\n.op\n", "t.cir");
    PluginLibrary plugin(plugin_path);
    Circuit circuit(netlist, &plugin);
    ASSERT_FALSE(circuit.devices().empty());
    const auto& element = *netlist.find(circuit.devices()[0].instance->name());
    const int a = circuit.find_node("a");
    const int k = element.nodes[1] == "0" ? -1 : circuit.find_node("k");
    const double gmin = 1e-12;
    DeviceElement device(element, a, k, *circuit.devices()[0].instance, gmin);

    std::vector<Unknown> unknowns;
    for (int i = 0; i < circuit.node_count(); ++i) unknowns.push_back({"V", UnknownKind::Voltage, 0});
    device.init(Family::Transient, unknowns);
    device.setup("");
    SparsePattern pattern;
    device.reserve(pattern);
    pattern.finalize(static_cast<int>(unknowns.size()));
    device.bind(pattern);
    // Quantities of other elements come first.
    Options options;
    DynamicQuantities dynamics;
    for (int q = 0; q < first_dynamic; ++q) dynamics.add(-1, -1, 1.0, options.abstol, 1.0);
    device.add_dynamics(dynamics, options);

    std::vector<int> variable{a, k};
    for (int u : device.internal_unknowns()) variable.push_back(u);
    Straightforward reference(pattern, variable, gmin, first_dynamic);

    const std::size_t n = unknowns.size();
    const std::size_t quantities = dynamics.size();
    if (shared_seen != nullptr) *shared_seen = 0;
    ASSERT_EQ(quantities, static_cast<std::size_t>(first_dynamic) + variable.size());
    History history(quantities);
    std::vector<double> start;
    for (std::size_t q = 0; q < quantities; ++q) start.push_back(0.01 * static_cast<double>(q) - 0.02);
    history.start(start, 0.0);

    const double steps[] = {0.0, 1e-9, 0.0, 2e-9, 1e-9};
    // What a change of the device's shared charges is judged by.
    std::vector<std::vector<std::pair<std::size_t, double>>> groups_before;
    dynamics.take_shared_charges_changed();
    for (int round = 0; round < 5; ++round) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = 0.3 + 0.17 * static_cast<double>(i) + 0.05 * round;
        Point p;
        p.time = 1e-9 * (round + 1);
        p.step = steps[round];
        if (p.step > 0.0) {
            p.coefficient = 1.0 / p.step;
            p.previous = -p.coefficient;
        }
        std::vector<double> f(n), jacobian(static_cast<std::size_t>(pattern.nonzeros())), scale(n);
        Assembly assembly(x, p, history, dynamics, f, jacobian, scale);
        ASSERT_FALSE(device.load(assembly).asked);
        const Loaded want = reference.load(*circuit.devices()[0].instance, x, p, history);
        const std::string what = device_line + ", round " + std::to_string(round);
        expect_bitwise(f, want.f, what + ": residual");
        expect_bitwise(jacobian, want.jacobian, what + ": Jacobian");
        expect_bitwise(scale, want.scale, what + ": row scale");

        SharedCharges shared;
        device.add_shared_charges(shared);
        std::vector<std::vector<std::pair<std::size_t, double>>> groups;
        std::uint32_t begin = 0;
        for (const std::uint32_t end : shared.ends) {
            std::vector<std::pair<std::size_t, double>> group;
            for (std::uint32_t m = begin; m < end; ++m) group.emplace_back(shared.members[m].quantity, shared.members[m].weight);
            std::sort(group.begin(), group.end());
            groups.push_back(group);
            begin = end;
        }
        std::sort(groups.begin(), groups.end());
        EXPECT_EQ(groups, reference.shared_groups()) << what << ": shared charges";
        if (p.step > 0.0 && shared_seen != nullptr) *shared_seen += groups.size();
        const bool noted = dynamics.take_shared_charges_changed();
        if (groups != groups_before) {
            EXPECT_TRUE(noted) << what << ": a change of the shared charges is noted";
        }
        groups_before = groups;
        Assembly again(x, p, history, dynamics, f, jacobian, scale);
        ASSERT_FALSE(device.load(again).asked);
        EXPECT_FALSE(dynamics.take_shared_charges_changed()) << what << ": the same load again notes no change";

        std::vector<double> xq(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) xq[i] = x[i] * 1.5;
        std::vector<double> table;
        dynamics.write(xq, table);
        const auto one_by_one = reference.dynamic_values(xq, options);
        ASSERT_EQ(table.size(), quantities);
        for (std::size_t v = 0; v < one_by_one.size(); ++v) {
            const std::size_t q = static_cast<std::size_t>(first_dynamic) + v;
            EXPECT_EQ(table[q], one_by_one[v].value) << what;
            EXPECT_EQ(dynamics.rate_tolerance(q), one_by_one[v].rate_tolerance) << what << ", variable " << v;
        }
    }
    device.instance().release();
}

// The test device sets its derivative flags only at an Evaluate with an
// integration coefficient, after the entries were bound.
TEST(DeviceAssembly, BoundEntriesLoadAsTheEntriesThemselvesWithTheTestDevice) {
    compare_loads(HOSTSIM_FAKE_DEVICE, "D1 a k R=1k C=1n IS=1e-14", 0);
    compare_loads(HOSTSIM_FAKE_DEVICE, "D1 a 0 R=1k C=1n IS=1e-14", 3);
    // The charge's column with its larger derivative entry first: the
    // column's rate coefficient is its largest, not its last.
    compare_loads(HOSTSIM_FAKE_DEVICE, "D1 a k R=1k C=1n IS=1e-14 KQ=0.25", 0);
}

#ifdef HOSTSIM_REAL_PLUGIN
TEST(DeviceAssembly, BoundEntriesLoadAsTheEntriesThemselvesWithThePlugin) {
    compare_loads(HOSTSIM_REAL_PLUGIN, "D1 a k", 0);
    // The diffusion and depletion charges meet in the cathode's equation,
    // at ground too.
    for (const char* line : {"D1 a k TYPE_DYN=1 TAU=500n C0_JNCT=1n", "D1 a 0 TYPE_DYN=1 TAU=500n C0_JNCT=1n"}) {
        std::size_t shared = 0;
        compare_loads(HOSTSIM_REAL_PLUGIN, line, 2, &shared);
        EXPECT_EQ(shared, 3u) << line << ": one group at each of three loads with derivatives";
    }
}
#endif

}  // namespace
}  // namespace hostsim::test
