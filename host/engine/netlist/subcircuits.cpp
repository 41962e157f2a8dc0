// Subcircuits: their definitions (.subckt ... .ends) and the flattening of
// an X instance into elements with hierarchical names ("X1.R1", node
// "x1.n1").
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "engine/expression.h"
#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {

// Stores subcircuit definitions and expands each instance by reading the stored body again. While
// open_ is set, a definition is being read: define_subcircuit parses its header,
// subcircuit_body_line adds line indices to it, and close_subcircuit clears the pointer. instance
// looks the definition up by name, so it must already be in subcircuits_, and hands the body lines
// to element_line with a new Level. That Level carries the name prefix, parameter scope, pin map,
// models and chain of enclosing subcircuits, from which outer_node, placed_node and imported_name
// derive the flattened names.
void Reader::open_subcircuit(const Statement& s) {
    if (open_ != nullptr) {
        throw SimError(s.where, fmt::format(".subckt inside .subckt {} (started at {}); define each at the top level",
                                            open_->name, n_.at(open_->line).text()));
    }
    open_ = &define_subcircuit(s.tokens, s.line.line, s.where);
}

void Reader::close_subcircuit(const Statement& s) {
    const Tokens& t = s.tokens;
    if (open_ == nullptr) throw SimError(s.where, ".ends without .subckt");
    if (t.size() > 2) throw SimError(s.where, ".ends takes at most the subcircuit's name");
    // The name is optional, but a given one must match; it is compared in upper case, as
    // define_subcircuit stored it.
    if (t.size() == 2 && to_upper(t[1]) != open_->name) {
        throw SimError(s.where, fmt::format(".ends {} closes .subckt {}", excerpt(to_upper(t[1])), open_->name));
    }
    open_ = nullptr;
}

// Checks the whole header before storing, so a refused one leaves no entry in subcircuits_. The
// reference returned is to the stored entry, which open_ then points at.
SubcircuitDefinition& Reader::define_subcircuit(const Tokens& t, int id, const SourceLocation& where) {
    if (t.size() < 2 || t[1] == "=") throw SimError(where, ".subckt needs a name and its pins");
    SubcircuitDefinition s;
    s.name = to_upper(t[1]);
    s.line = id;
    check_name(s.name, where, "subcircuit");
    if (subcircuits_.count(s.name) != 0) {
        throw SimError(where, fmt::format(".subckt {} defined twice (first at {})", s.name,
                                          n_.at(subcircuits_.at(s.name).line).text()));
    }
    std::size_t i = 2;
    for (; i < t.size(); ++i) {
        if (to_upper(t[i]) == "PARAMS:") {
            ++i;
            break;
        }
        // Pins end where an assignment begins: in ".subckt amp in out gain = 10" the loop stops at
        // gain because the next token is "=", leaving i there for the assignments.
        if (t[i] == "=" || (i + 1 < t.size() && t[i + 1] == "=")) break;
        check_name(t[i], where, "pin");
        const std::string pin = to_lower(t[i]);
        // outer_node tests for ground before it looks at the pins, so the connection of such a pin
        // would be ignored.
        if (is_ground(pin)) throw SimError(where, fmt::format(".subckt {}: ground '{}' cannot be a pin", s.name, t[i]));
        if (std::find(s.pins.begin(), s.pins.end(), pin) != s.pins.end()) {
            throw SimError(where, fmt::format(".subckt {}: pin '{}' named twice", s.name, pin));
        }
        s.pins.push_back(pin);
    }
    for (auto& [name, value] : assignments(t, i, where, ".subckt " + s.name)) {
        if (!is_parameter_name(name)) {
            throw SimError(where, fmt::format(".subckt {}: bad parameter name '{}'", s.name, excerpt(name)));
        }
        // Kept apart from the parameters because instance lets a caller set only the names in this
        // set.
        if (!s.header_parameters.insert(name).second) {
            throw SimError(where, fmt::format(".subckt {}: parameter {} given twice", s.name, name));
        }
        s.parameters.push_back({name, {expression_of(value), id}});
    }
    // The move happens inside the assignment, after the key has been looked up, so s.name is still
    // intact when it is used.
    return subcircuits_[s.name] = std::move(s);
}

// The line is only noted by its index here; its contents are read at each instance, with that
// instance's names and values.
void Reader::subcircuit_body_line(const Statement& s) {
    if (s.head[0] == '.') {
        throw SimError(s.where, fmt::format("{} is not allowed inside .subckt {}", excerpt(to_lower(s.head)), open_->name));
    }
    if (!is_element_letter(s.head[0])) throw unknown_element(s.tokens[0], s.where);
    open_->body.push_back(s.index);
}

// Expands one X line found at `level`, the caller's level; `inner` is the level of the
// subcircuit's contents. The connections and parameters are worked out first, since the models and
// body lines depend on them.
void Reader::instance(const Tokens& t, int id, const SourceLocation& where, Level& level) {
    const std::string own = to_upper(t[0]);
    const std::string name = level.prefix + own;
    if (own.size() < 2) throw SimError(where, fmt::format("element '{}' needs a name after its letter", t[0]));
    check_name(name, where, "element");
    std::size_t params = 1;
    // The subcircuit's name is the last token before the assignments. For "x1 a b amp gain = 5"
    // the loop stops at params = 4, so the name is t[3] and the connected nodes are t[1] and t[2].
    while (params < t.size() && t[params] != "=" && !(params + 1 < t.size() && t[params + 1] == "=") &&
           to_upper(t[params]) != "PARAMS:") {
        ++params;
    }
    // This must precede the subtraction of 2 below, which is unsigned and would wrap round.
    if (params < 2) throw SimError(where, fmt::format("{}: missing subcircuit name (X<name> nodes... SUBCKT)", name));
    const std::string sub_name = to_upper(t[params - 1]);
    const auto found = subcircuits_.find(sub_name);
    if (found == subcircuits_.end()) throw SimError(where, fmt::format("{}: unknown subcircuit '{}'", name, excerpt(sub_name)));
    SubcircuitDefinition& sub = found->second;
    const std::size_t connected = params - 2;
    if (connected != sub.pins.size()) {
        throw SimError(where, fmt::format("{}: subcircuit {} has {} pin{}, {} connects {}", name, sub.name, sub.pins.size(),
                                          sub.pins.size() == 1 ? "" : "s", name, connected));
    }
    // The chain lists the subcircuits this line is nested in. If A holds B and B holds A,
    // expansion would never end; the message then shows "A -> B -> A".
    if (std::find(level.chain.begin(), level.chain.end(), sub.name) != level.chain.end()) {
        std::string chain;
        for (const std::string& c : level.chain) chain += c + " -> ";
        throw SimError(where, fmt::format("{}: subcircuit {} contains itself ({}{})", name, sub.name, chain, sub.name));
    }
    if (params < t.size() && to_upper(t[params]) == "PARAMS:") ++params;

    auto scope = std::make_unique<Scope>();
    // The parent is the top level, not the caller's scope: a body does not see the parameters of
    // the subcircuit that calls it.
    scope->parent = &top_;
    for (const auto& [pname, definition] : sub.parameters) {
        scope->definitions[pname] = definition;
        scope->order.push_back(pname);
    }
    for (const auto& [pname, value] : assignments(t, params, where, name)) {
        if (sub.header_parameters.count(pname) == 0) {
            throw SimError(where, fmt::format("{}: subcircuit {} has no parameter '{}'", name, sub.name, excerpt(pname)));
        }
        if (scope->values.count(pname) != 0) throw SimError(where, fmt::format("{}: parameter {} given twice", name, pname));
        // Since the value is evaluated in the caller's scope, "gain = gain" passes the caller's
        // gain on to the parameter of the same name.
        scope->values[pname] = evaluate(expression_of(value), *level.scope, id);  // in the caller's names
    }
    // Runs after the caller's values are in the scope and before the models and body lines that
    // use it.
    evaluate_parameters(*scope);

    Level inner;
    inner.prefix = name + ".";
    // inner only borrows the scope and the models; both are destroyed when this call returns, so
    // their pointers must not be kept beyond it.
    inner.scope = scope.get();
    for (std::size_t k = 0; k < connected; ++k) {
        check_name(t[k + 1], where, "node");
        // Pins map straight to flattened names, so a node passed down through several levels needs
        // one lookup, not a walk up the levels.
        inner.pins[sub.pins[k]] = placed_node(to_lower(t[k + 1]), level, where);
    }
    auto models = std::make_unique<Models>();
    // Evaluated anew for each instance, as model values may depend on its parameters.
    for (const ModelDefinition& m : sub.models) (*models)[m.name] = model_parameters(m, *scope);
    inner.models = models.get();
    // Listed once per definition, or n_.models would gain a set of the same name with every
    // further instance.
    if (!sub.models_listed) list_models(*models, inner);
    sub.models_listed = true;
    // The chain is copied, so two instances side by side do not count as nested.
    inner.chain = level.chain;
    inner.chain.push_back(sub.name);
    for (const std::size_t k : sub.body) element_line(lines_[k], inner);
}

// A subcircuit's .model sets as the first instance evaluated them, their
// imports named as seen from the top level.
void Reader::list_models(const Models& models, const Level& level) {
    for (const auto& [name, model] : models) {
        list_model(name, model, [&](const std::string& value) { return imported_name(value, level); });
    }
}

// A device's .model joins the sets the devices' plug-in checks, its imports
// named by `imported`; a switch's is checked here, whether a switch takes it
// or not.
void Reader::list_model(const std::string& name, const Model& model,
                        const std::function<std::string(const std::string&)>& imported) {
    if (model.type == "SW") {
        SwitchParameters unused;
        read_switch_model(name, model, n_, unused);
        return;
    }
    // The imports are renamed in this copy; the model itself keeps them as written.
    ModelSet set{name, model.parameters};
    for (DeviceParameter& p : set.parameters) p.value = imported(p.value);
    n_.models.push_back(std::move(set));
}

// Expects the node in lower case, as pins are stored. Inside X1 with pin in wired to vin, "in"
// gives "vin" and "m" gives "x1.m"; ground is "0" at every level. Unlike placed_node it records
// nothing.
std::string Reader::outer_node(const std::string& node, const Level& level) const {
    if (is_ground(node)) return "0";
    if (const auto pin = level.pins.find(node); pin != level.pins.end()) return pin->second;
    return to_lower(level.prefix) + node;
}

// The node of the flattened netlist that `node` of the level stands for.
// A node of the level's own keeps that level's prefix: a name written at
// one level ("x1.m" at the top) that another level's node also becomes
// (node m of X1) would join the two, and is refused.
std::string Reader::placed_node(const std::string& node, const Level& level, const SourceLocation& where) {
    std::string placed = outer_node(node, level);
    // Ground is common to all levels, and a pin's node was already placed by the caller under its
    // own level.
    if (placed == "0" || level.pins.count(node) != 0) return placed;
    const std::string prefix = to_lower(level.prefix);
    // emplace keeps the first entry, so the level that used the name first stays its owner, and
    // later uses from that same level pass.
    const auto [owner, added] = node_levels_.emplace(placed, prefix);
    if (!added && owner->second != prefix) {
        const auto describe = [&](const std::string& of) {
            // Removing the prefix gives back the local name: "x1.m" with "x1." becomes node 'm' of
            // X1.
            const std::string own = placed.substr(of.size());
            if (of.empty()) return fmt::format("node '{}'", own);
            return fmt::format("node '{}' of {}", own, to_upper(of.substr(0, of.size() - 1)));
        };
        throw SimError(where, fmt::format("{} and {} are both '{}' in the flattened netlist", describe(prefix),
                                          describe(owner->second), placed));
    }
    return placed;
}

// A device's value to import, V(node) or a source's name, seen from the
// top level.
std::string Reader::imported_name(const std::string& value, const Level& level) const {
    // Numbers are not names, and names at the top level need no prefix.
    if (level.prefix.empty() || classify_device_number(value) != DeviceNumber::NotANumber) return value;
    if (value.size() >= 4 && (value[0] == 'V' || value[0] == 'v') && value[1] == '(' && value.back() == ')') {
        // The text between "V(" and ")" is size - 3 characters long: 3 for "V(out)". Inside X1 the
        // result is "V(x1.out)", unless out is a pin or ground.
        return "V(" + outer_node(to_lower(value.substr(2, value.size() - 3)), level) + ")";
    }
    return level.prefix + to_upper(value);
}

}  // namespace hostsim::netlist_reading
