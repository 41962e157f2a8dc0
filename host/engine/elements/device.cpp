#include "engine/elements/device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace hostsim {

namespace {

// A device whose break-over latch could set at a voltage above this
// fraction of its limit sees the accepted points: a predicted voltage past
// the limit would latch it where the solution never goes.
constexpr double kBreakOverMargin = 0.5;

// Whether the device may be in its recovery-waveform mode (TYPE_DYN above
// 1.5 up to 2.5), the one mode in which the model asks for smaller steps; a
// mode given by a name to import may change during the run and counts.
bool recovery_mode_possible(const PluginInstance& instance) {
    const auto dynamic = instance.parameter_number("TYPE_DYN");
    return !dynamic || (*dynamic > 1.5 && *dynamic <= 2.5);
}

// Whether the model's history reaches its equations: its junction
// temperature (TYPE_THERM above 0.5) or its recovery waveform.  A mode or
// limit given by a name to import may change during the run and counts as
// reaching them.
bool reads_history_in_equations(const PluginInstance& instance) {
    const auto thermal = instance.parameter_number("TYPE_THERM");
    const auto limit = instance.parameter_number("VBREAK");
    return !thermal || !limit || *thermal > 0.5 || recovery_mode_possible(instance);
}

}  // namespace

DeviceElement::DeviceElement(const Element& element, int a, int b, PluginInstance& instance, double gmin)
    : TwoTerminal(element, a, b),
      instance_(instance),
      gmin_(gmin),
      history_reaches_equations_(reads_history_in_equations(instance)),
      may_ask_for_smaller_steps_(recovery_mode_possible(instance)),
      break_over_voltage_(instance.parameter_number("VBREAK").value_or(0.0)) {}

bool DeviceElement::sees_accepted_points(const std::vector<double>& accepted, const std::vector<double>& next) const {
    if (keeps_seen_history()) return true;
    const double near_limit = kBreakOverMargin * std::fabs(break_over_voltage_);
    const auto voltage = [&](const std::vector<double>& x) { return std::fabs(value_at(x, a_) - value_at(x, b_)); };
    return voltage(accepted) > near_limit || voltage(next) > near_limit;
}

void DeviceElement::init(Family family, std::vector<Unknown>& unknowns) {
    instance_.init(family);
    variable_ = {a_, b_};
    for (int i = 0; i < instance_.internal_count(); ++i) {
        variable_.push_back(static_cast<int>(unknowns.size()));
        unknowns.push_back({fmt::format("{}#{}", instance_.name(), i + 2), UnknownKind::Internal, element_.line});
    }
    solution_.assign(variable_.size(), 0.0);
}

void DeviceElement::reserve(SparsePattern& pattern) const {
    PairSlots::reserve(pattern, a_, b_);
    for (const auto& entry : instance_.entries()) {
        const int r = variable_[static_cast<std::size_t>(entry.row)];
        const int c = variable_[static_cast<std::size_t>(entry.column)];
        if (r >= 0 && c >= 0) pattern.add(r, c);
    }
}

// The loading of a device's entries as lists of what each adds, in entry
// order: each Jacobian slot and each residual row receives its terms in
// entry order, as one pass over the entries adds them, and each row then
// its right-hand side; a row's sum is built in a register and stored once.
// Rows and columns are the device's variables, so that every device of one
// structure (its entries' rows, columns and flags, and which of its
// variables are at ground or share an unknown) shares one loading, and a
// device's own data in a load are its slots and its unknowns.
struct DeviceElement::Loading {
    // A plain entry's residual term, value x[column], at `at` of the terms.
    struct PlainTerm {
        std::uint32_t at, entry, column;
    };
    // The residual terms of an Evaluate, row after row (the variables not
    // at ground, each unknown once), each row's in entry order and then its
    // right-hand sides: where each row's terms end, which come from plain
    // entries, and where each right-hand side and derivative term goes.
    struct RowProgram {
        std::vector<std::uint32_t> rows, ends;
        std::vector<PlainTerm> plain;
        std::vector<std::uint32_t> rhs_at, derivative_at;
    };
    // A derivative entry, with its column's place in rate_columns.
    struct DerivativeEntry {
        std::uint32_t entry, column;
    };

    std::vector<std::uint8_t> flags;       // per entry, as compiled
    std::vector<std::uint32_t> jacobian;   // the entries with a slot
    RowProgram plain;    // without time derivatives: the plain terms
    RowProgram dynamic;  // with them: the plain and derivative terms
    std::vector<DerivativeEntry> derivatives;
    std::vector<std::uint32_t> rate_columns;  // the columns of derivative entries, each once
    // The derivative entries of each of the device's equations (at ground
    // too) that holds the rates of two columns or more, equation after
    // equation: shared_ends[g] ends equation g's.
    std::vector<std::uint32_t> shared, shared_ends;
    std::vector<std::uint32_t> rhs;           // the variables not at ground

    // `alike`: per variable -1 at ground, else the first variable of its unknown.
    Loading(const std::vector<PluginInstance::Entry>& entries, const std::uint8_t* flags, const std::vector<int>& alike);

private:
    void group_shared_rows(const std::vector<PluginInstance::Entry>& entries);
};

void DeviceElement::Loading::group_shared_rows(const std::vector<PluginInstance::Entry>& entries) {
    const auto is_derivative = [&](std::size_t k) {
        return (flags[k] & UDM_FLAG_DERIVATIVE) != 0 && (flags[k] & UDM_FLAG_LINEARISED) == 0;
    };
    std::vector<int> rows;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (is_derivative(k) && std::find(rows.begin(), rows.end(), entries[k].row) == rows.end()) {
            rows.push_back(entries[k].row);
        }
    }
    for (const int row : rows) {
        const auto begin = shared.size();
        std::vector<int> columns;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (!is_derivative(k) || entries[k].row != row) continue;
            shared.push_back(static_cast<std::uint32_t>(k));
            if (std::find(columns.begin(), columns.end(), entries[k].column) == columns.end()) {
                columns.push_back(entries[k].column);
            }
        }
        if (columns.size() < 2) {
            shared.resize(begin);
        } else {
            shared_ends.push_back(static_cast<std::uint32_t>(shared.size()));
        }
    }
}

namespace {

// Per variable -1 at ground, else the first variable with its unknown.
std::vector<int> alike_variables(const std::vector<int>& variable) {
    std::vector<int> alike;
    for (std::size_t v = 0; v < variable.size(); ++v) {
        const auto first = std::find(variable.begin(), variable.end(), variable[v]) - variable.begin();
        alike.push_back(variable[v] < 0 ? -1 : static_cast<int>(first));
    }
    return alike;
}

}  // namespace

DeviceElement::Loading::Loading(const std::vector<PluginInstance::Entry>& entries, const std::uint8_t* flags_in,
                                const std::vector<int>& alike)
    : flags(flags_in, flags_in + entries.size()) {
    const auto row_of = [&](std::size_t k) { return alike[static_cast<std::size_t>(entries[k].row)]; };
    std::vector<Term> term(entries.size());
    std::vector<std::int32_t> derivative(entries.size(), -1);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (row_of(k) >= 0 && alike[static_cast<std::size_t>(entries[k].column)] >= 0) {
            jacobian.push_back(static_cast<std::uint32_t>(k));
        }
        term[k] = term_of(row_of(k), flags[k]);
        if (term[k] != Term::Derivative) continue;
        const auto column = static_cast<std::uint32_t>(entries[k].column);
        const auto at = static_cast<std::uint32_t>(std::find(rate_columns.begin(), rate_columns.end(), column) -
                                                   rate_columns.begin());
        if (at == rate_columns.size()) rate_columns.push_back(column);
        derivative[k] = static_cast<std::int32_t>(derivatives.size());
        derivatives.push_back({static_cast<std::uint32_t>(k), at});
    }
    group_shared_rows(entries);
    for (std::size_t v = 0; v < alike.size(); ++v) {
        if (alike[v] >= 0) rhs.push_back(static_cast<std::uint32_t>(v));
    }
    for (RowProgram* program : {&plain, &dynamic}) {
        const bool with_derivatives = program == &dynamic;
        program->rhs_at.resize(rhs.size());
        program->derivative_at.resize(with_derivatives ? derivatives.size() : 0);
        std::uint32_t at = 0;
        for (std::size_t u = 0; u < alike.size(); ++u) {
            if (alike[u] != static_cast<int>(u)) continue;
            program->rows.push_back(static_cast<std::uint32_t>(u));
            for (std::size_t k = 0; k < entries.size(); ++k) {
                if (row_of(k) != static_cast<int>(u) || term[k] == Term::JacobianOnly) continue;
                if (term[k] == Term::Plain) {
                    program->plain.push_back({at++, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(entries[k].column)});
                } else if (with_derivatives) {
                    program->derivative_at[static_cast<std::size_t>(derivative[k])] = at++;
                }
            }
            for (std::size_t h = 0; h < rhs.size(); ++h) {
                if (alike[rhs[h]] == static_cast<int>(u)) program->rhs_at[h] = at++;
            }
            program->ends.push_back(at);
        }
    }
}

void DeviceElement::bind(const SparsePattern& pattern) {
    pins_.bind(pattern, a_, b_);
    slot_.clear();
    std::vector<std::uint8_t> flags;
    for (const auto& entry : instance_.entries()) {
        slot_.push_back(pattern.slot_or_none(variable_[static_cast<std::size_t>(entry.row)],
                                             variable_[static_cast<std::size_t>(entry.column)]));
        flags.push_back(entry.flags);
    }
    compile_loading(flags.data());
}

void DeviceElement::compile_loading(const std::uint8_t* flags) {
    // The loadings compiled so far, by structure; the devices hold them.
    static std::mutex mutex;
    static std::map<std::vector<int>, std::weak_ptr<const Loading>> compiled;
    const std::vector<PluginInstance::Entry>& entries = instance_.entries();
    shared_weight_.clear();  // of the loading before
    const std::vector<int> alike = alike_variables(variable_);
    std::vector<int> key = alike;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        key.insert(key.end(), {entries[k].row, entries[k].column, flags[k]});
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::weak_ptr<const Loading>& found = compiled[key];
        loading_ = found.lock();
        if (loading_ == nullptr) {
            loading_ = std::make_shared<const Loading>(entries, flags, alike);
            found = loading_;
        }
    }
}

DeviceElement::Term DeviceElement::term_of(int row, std::uint8_t flags) {
    if (row < 0 || (flags & UDM_FLAG_LINEARISED) != 0) return Term::JacobianOnly;
    return (flags & UDM_FLAG_DERIVATIVE) != 0 ? Term::Derivative : Term::Plain;
}

namespace {

PluginInstance::EvaluatePoint evaluate_point(const Point& p) { return {p.time, p.step, p.coefficient, p.min_step}; }

}  // namespace

PluginInstance::StepRequest DeviceElement::visit(const std::vector<double>& x, const Point& p) {
    for (std::size_t v = 0; v < variable_.size(); ++v) solution_[v] = value_at(x, variable_[v]);
    return instance_.evaluate(solution_, evaluate_point(p));
}

PluginInstance::StepRequest DeviceElement::load(Assembly& assembly) {
    const auto request = evaluate_for_load(assembly);
    if (!request.asked) load_evaluated(assembly);
    return request;
}

void DeviceElement::prefetch_for_load() const {
    __builtin_prefetch(variable_.data());
    __builtin_prefetch(solution_.data(), 1);
    for (std::size_t k = 0; k < slot_.size(); k += 16) __builtin_prefetch(slot_.data() + k);
    instance_.prefetch_blocks();
}

PluginInstance::StepRequest DeviceElement::evaluate_for_load(const Assembly& assembly) {
    for (std::size_t v = 0; v < variable_.size(); ++v) solution_[v] = assembly.value(variable_[v]);
    return instance_.evaluate(solution_, evaluate_point(assembly.point()));
}

void DeviceElement::load_results(Assembly& assembly, const PluginInstance::Results& results) {
    assembly.add_current(a_, b_, gmin_ * (solution_[0] - solution_[1]));
    assembly.add_conductance(pins_, gmin_);
    if (std::memcmp(results.flag_bytes(), loading_->flags.data(), loading_->flags.size()) != 0) {
        compile_loading(results.flag_bytes());
        assembly.note_shared_charges_changed();
    }
    const Loading& l = *loading_;
    const int* slot = slot_.data();
    if (l.jacobian.size() == slot_.size()) {
        // Every entry has a slot (no variable at ground).
        for (std::size_t k = 0; k < slot_.size(); ++k) assembly.add_jacobian_at(static_cast<std::size_t>(slot[k]), results.value(k));
    } else {
        for (std::uint32_t k : l.jacobian) assembly.add_jacobian_at(static_cast<std::size_t>(slot[k]), results.value(k));
    }
    const bool derivatives = assembly.dynamic() && !l.derivatives.empty();
    const Loading::RowProgram& program = derivatives ? l.dynamic : l.plain;
    // The terms, and each rate column's rate and largest |c|, in scratch of
    // the thread's own that every device it loads reuses (it stays in cache).
    thread_local std::vector<double> scratch;
    const std::size_t terms = program.ends.empty() ? 0 : program.ends.back();
    scratch.resize(std::max(scratch.size(), terms + 2 * l.rate_columns.size()));
    double* term = scratch.data();
    const double* solution = solution_.data();
    for (const Loading::PlainTerm& p : program.plain) term[p.at] = results.value(p.entry) * solution[p.column];
    for (std::size_t h = 0; h < l.rhs.size(); ++h) term[program.rhs_at[h]] = -results.rhs(l.rhs[h]);
    if (derivatives) {
        derivative_terms(assembly, results, term, term + terms);
    } else if (!shared_weight_.empty()) {
        shared_weight_.clear();
        assembly.note_shared_charges_changed();
    }
    const double* next = term;
    for (std::size_t r = 0; r < program.rows.size(); ++r) {
        const auto row = static_cast<std::size_t>(variable_[program.rows[r]]);
        double sum = 0.0, scale = 0.0;
        assembly.open_residual(row, sum, scale);
        for (const double* const end = term + program.ends[r]; next != end; ++next) {
            sum += *next;
            scale = std::max(scale, std::fabs(*next));
        }
        assembly.close_residual(row, sum, scale);
    }
}

void DeviceElement::derivative_terms(Assembly& assembly, const PluginInstance::Results& results, double* term,
                                     double* scratch) {
    // A column's rate is the same for each of its entries, and of the
    // coefficients noted for it only the largest |c| counts.
    const Loading& l = *loading_;
    double* const rate = scratch;
    double* const largest = scratch + l.rate_columns.size();
    for (std::size_t i = 0; i < l.rate_columns.size(); ++i) {
        const std::uint32_t column = l.rate_columns[i];
        rate[i] = assembly.rate(first_dynamic_ + static_cast<int>(column), solution_[column]);
        largest[i] = 0.0;
    }
    const double coefficient = assembly.point().coefficient;
    const std::uint32_t* at = l.dynamic.derivative_at.data();
    for (std::size_t j = 0; j < l.derivatives.size(); ++j) {
        const Loading::DerivativeEntry& d = l.derivatives[j];
        const double c = results.value(d.entry) / coefficient;
        largest[d.column] = std::max(largest[d.column], std::fabs(c));
        term[at[j]] = c * rate[d.column];
    }
    for (std::size_t i = 0; i < l.rate_columns.size(); ++i) {
        assembly.note_rate_coefficient(first_dynamic_ + static_cast<int>(l.rate_columns[i]), largest[i]);
    }
    bool changed = shared_weight_.size() != l.shared.size();
    shared_weight_.resize(l.shared.size());
    for (std::size_t m = 0; m < l.shared.size(); ++m) {
        const double weight = results.value(l.shared[m]) / coefficient;
        changed = changed || weight != shared_weight_[m];
        shared_weight_[m] = weight;
    }
    if (changed) assembly.note_shared_charges_changed();
}

void DeviceElement::add_shared_charges(SharedCharges& shared) const {
    if (shared_weight_.empty()) return;
    const Loading& l = *loading_;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : l.shared_ends) {
        for (std::uint32_t m = begin; m < end; ++m) {
            const auto column = static_cast<std::size_t>(instance_.entries()[l.shared[m]].column);
            shared.members.push_back({static_cast<std::size_t>(first_dynamic_) + column, shared_weight_[m]});
        }
        shared.ends.push_back(static_cast<std::uint32_t>(shared.members.size()));
        begin = end;
    }
}

void DeviceElement::load_ac(AcAssembly& assembly) {
    std::fill(solution_.begin(), solution_.end(), 0.0);
    assembly.add_admittance(pins_, gmin_);
    instance_.evaluate(solution_, {assembly.frequency(), 0.0, 0.0, 0.0});
    const PluginInstance::Results results = instance_.results();
    for (std::size_t k = 0; k < slot_.size(); ++k) assembly.add(slot_[k], {results.value(k), results.imag(k)});
    for (std::size_t r = 0; r < variable_.size(); ++r) {
        assembly.add_rhs(variable_[r], {results.rhs(2 * r), results.rhs(2 * r + 1)});
    }
}

void DeviceElement::add_dynamics(DynamicQuantities& dynamics, const Options& o) {
    first_dynamic_ = static_cast<int>(dynamics.size());
    for (int v : variable_) dynamics.add(v, -1, 1.0, o.abstol, 0.0);
}

}  // namespace hostsim
