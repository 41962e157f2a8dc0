// The netlist reader's driver: it reads the text and its included files into
// lines, collects the definitions, then builds the elements and runs the
// remaining directives in their order.  Each directive and each element
// letter goes to the one function its table names.
#include "engine/netlist.h"

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim {
namespace netlist_reading {
namespace {

// A directive acted on while the files are read: it gets the text after its
// name, the file it stands in and its place.
struct FileDirective {
    std::string_view name;
    void (Reader::*read)(const std::string& rest, const std::string& file, const SourceLocation& where);
};

// A directive that defines what the elements use; it is collected before
// any element is built.
struct DefinitionDirective {
    std::string_view name;
    void (Reader::*define)(const Statement& s);
    bool inside_subcircuit;  // may stand between .subckt and .ends
};

// A directive run in order with the elements of the top level.
struct ControlDirective {
    std::string_view name;
    void (*read)(Netlist& n, const Statement& s);
    bool keeps_braces;  // its text is read as written, "{...}" not replaced
};

// The entry of a table of directives named `name`, or null.
template <typename Table>
auto find_directive(const Table& table, std::string_view name) -> decltype(&table[0]) {
    for (const auto& entry : table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

void Reader::read(const std::string& text, const std::string& file) {
    std::error_code error;
    stack_.push_back({std::filesystem::weakly_canonical(file, error).string(), file});
    read_file(text, file, true);
    collect();
    expand();
    check_controls(n_);
    check_initial_conditions(n_);
}

bool Reader::read_file(const std::string& text, const std::string& file, bool main, const std::string& section) {
    static constexpr FileDirective kFileDirectives[] = {
        {".INCLUDE", &Reader::include},
        {".INC", &Reader::include},
        {".LIB", &Reader::library},
    };
    const std::vector<LogicalLine> raw = logical_lines(text, file, main ? &n_.title : nullptr);
    std::size_t file_index = 0;
    if (!main) {
        file_index = n_.included_files.size();
        n_.included_files.push_back(file);
    }
    SectionFilter filter(section);
    for (const LogicalLine& l : raw) {
        int id = l.line;
        if (!main) {
            n_.included_lines.push_back({file_index, l.line});
            id = -static_cast<int>(n_.included_lines.size());
        }
        const std::string head = first_word(l.text);
        if (!filter.keeps(head, l.text)) continue;
        if (head == ".END") break;  // the end of this file
        if (const FileDirective* d = find_directive(kFileDirectives, head)) {
            (this->*d->read)(l.text.substr(head.size()), file, n_.at(id));
            continue;
        }
        lines_.push_back({id, l.text});
    }
    return filter.found();
}

void Reader::collect() {
    for (std::size_t k = 0; k < lines_.size(); ++k) {
        const LogicalLine& l = lines_[k];
        const SourceLocation where = n_.at(l.line);
        const Tokens t = tokenize(l.text, where);
        if (t.empty()) continue;
        const std::string head = to_upper(t[0]);
        collect_line({l, t, head, where, k});
    }
    if (open_ != nullptr) throw SimError(n_.at(open_->line), fmt::format(".subckt {} has no .ends", open_->name));
}

void Reader::collect_line(const Statement& s) {
    static constexpr DefinitionDirective kDefinitions[] = {
        {".SUBCKT", &Reader::open_subcircuit, true},
        {".ENDS", &Reader::close_subcircuit, true},
        {".PARAM", &Reader::define_parameters, true},
        {".MODEL", &Reader::define_model, true},
        {".TEMP", &Reader::define_temperature, false},
        {".STEP", &Reader::define_step, false},
    };
    const DefinitionDirective* d = find_directive(kDefinitions, s.head);
    if (d != nullptr && (d->inside_subcircuit || open_ == nullptr)) {
        (this->*d->define)(s);
    } else if (open_ != nullptr) {
        subcircuit_body_line(s);
    } else {
        top_lines_.push_back(s.index);
    }
}

void Reader::expand() {
    evaluate_parameters(top_);
    for (const ModelDefinition& m : top_models_) {
        top_models_evaluated_[m.name] = model_parameters(m, top_);
        list_model(m.name, top_models_evaluated_[m.name], [](const std::string& value) { return value; });
    }
    std::string temp;
    if (temp_line_ != 0) temp = format_number(temperature());
    // Without a point of its own the netlist is read at the first run of its .step lines.
    const StepPoint point = point_.empty() ? first_step_point(n_.steps) : point_;
    for (const StepValue& v : point) {
        if (v.name != kTemperatureSweep) top_.values[v.name] = v.value;
    }
    Level top;
    top.scope = &top_;
    for (const std::size_t k : top_lines_) {
        const LogicalLine& l = lines_[k];
        if (l.text[0] == '.') {
            control_line(l);
        } else {
            element_line(l, top);
        }
    }
    if (temp_line_ != 0) set_ambient(n_, temp, temp_line_);
    for (const StepValue& v : point) {
        if (v.name == kTemperatureSweep) set_ambient(n_, format_number(v.value), v.line);
    }
}

void Reader::control_line(const LogicalLine& l) {
    static constexpr ControlDirective kControls[] = {
        {".OP", read_op, false},          {".DC", read_dc, false},
        {".TRAN", read_tran, false},      {".AC", read_ac, false},
        {".PRINT", read_print, true},     {".SAVE", read_print, true},
        {".PLOT", read_print, true},      {".PROBE", read_print, true},
        {".OPTIONS", read_options, false}, {".OPTION", read_options, false},
        {".OPT", read_options, false},    {".TITLE", read_title, true},
        {".IC", read_ic, false},          {".MEAS", read_meas, false},      {".MEASURE", read_meas, false},
    };
    const SourceLocation where = n_.at(l.line);
    Tokens tokens = tokenize(l.text, where);
    const std::string head = to_upper(tokens[0]);
    const ControlDirective* d = find_directive(kControls, head);
    if (d == nullptr || !d->keeps_braces) tokens = tokenize(substitute(l.text, top_, l.line), where);
    if (d == nullptr) throw SimError(where, fmt::format("unsupported control line '{}'", excerpt(tokens[0])));
    d->read(n_, {l, tokens, head, where});
}

}  // namespace netlist_reading

SourceLocation Netlist::at(int line) const {
    if (line >= 0) return {file, line};
    const std::size_t k = static_cast<std::size_t>(-static_cast<long long>(line)) - 1;
    if (k >= included_lines.size()) return {file, 0};
    const IncludedLine& l = included_lines[k];
    return {included_files[l.file], l.line};
}

const Element* Netlist::find(const std::string& upper_name) const {
    for (const Element& e : elements) {
        if (e.name == upper_name) return &e;
    }
    return nullptr;
}

Netlist parse_netlist(const std::string& text, const std::string& file, const StepPoint& point) {
    Netlist n;
    n.file = file;
    netlist_reading::Reader(n, point).read(text, file);
    return n;
}

Netlist read_netlist_file(const std::string& path, const StepPoint& point) {
    std::string text;
    switch (netlist_reading::read_regular_file(path, kMaxIncludedBytes, text)) {
        case netlist_reading::FileRead::Done: break;
        case netlist_reading::FileRead::NotRegular:
            throw SimError(fmt::format("cannot open netlist '{}': there is no such regular file", path));
        case netlist_reading::FileRead::CannotOpen: throw SimError(fmt::format("cannot open netlist '{}'", path));
        case netlist_reading::FileRead::TooLarge:
            throw SimError(fmt::format("netlist '{}' holds more than {} bytes", path, kMaxIncludedBytes));
    }
    return parse_netlist(text, path, point);
}

}  // namespace hostsim
