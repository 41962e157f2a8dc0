// .ic V(node)=value ...: node voltages a transient holds during its
// operating point, or starts from under uic.  The nodes are checked once
// every element is built.
#include <set>

#include <fmt/format.h>

#include "engine/circuit.h"
#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {
namespace {

// The node of "V(node)", checked; the error names the token otherwise.
std::string held_node(const std::string& token, const SourceLocation& where) {
    // assignments() has already put the token in upper case, so V(out) and V(OUT) come out as the
    // same node.
    const std::string node = voltage_name(token);
    // A comma means a pair of nodes, as in V(a,b), and a condition holds one node only.
    if (node.empty() || node.find(',') != std::string::npos) {
        throw SimError(where, fmt::format(".ic: expected V(node)=value, found '{}'", excerpt(token)));
    }
    if (is_ground(node)) throw SimError(where, fmt::format(".ic: V({}) is ground, which stays at 0 V", excerpt(node)));
    check_name(node, where, "node");
    return node;
}

// The pointer goes into n.initial_conditions, so it is good only until something is added there;
// read_ic is done with it before its push_back. Null means the node has no condition yet.
const InitialCondition* find_condition(const Netlist& n, const std::string& node) {
    for (const InitialCondition& c : n.initial_conditions) {
        if (c.node == node) return &c;
    }
    return nullptr;
}

}  // namespace

void read_ic(Netlist& n, const Statement& s) {
    if (s.tokens.size() < 2) throw SimError(s.where, ".ic names no node (write V(node)=value ...)");
    // Each condition is added before the next is checked, so a repeat is caught within one line as
    // well as across lines: in ".ic V(a)=1 V(a)=2" the second finds the first.
    for (const auto& [name, value] : assignments(s.tokens, 1, s.where, ".ic")) {
        const std::string node = held_node(name, s.where);
        // The line number is kept because check_initial_conditions reports long after this
        // statement is gone.
        InitialCondition c{node, number_at(value, s.where, ".ic V(" + node + ")"), s.line.line};
        if (const InitialCondition* earlier = find_condition(n, c.node)) {
            throw SimError(s.where, fmt::format(".ic: V({}) is given already at {}", excerpt(c.node),
                                                n.at(earlier->line).text()));
        }
        n.initial_conditions.push_back(std::move(c));
    }
}

void check_initial_conditions(const Netlist& n) {
    std::set<std::string> nodes;
    // One set of all connected nodes makes each check below a single lookup. The match is exact,
    // so conditions and elements must spell a node the same way.
    for (const Element& e : n.elements) nodes.insert(e.nodes.begin(), e.nodes.end());
    for (const InitialCondition& c : n.initial_conditions) {
        if (nodes.count(c.node) == 0) {
            throw SimError(n.at(c.line), fmt::format(".ic: there is no node '{}'", excerpt(c.node)));
        }
    }
}

}  // namespace hostsim::netlist_reading
