// The inside of the netlist reader, shared by its files: the lines and
// tokens of the text (lines.cpp), the directives that define parameters,
// models and the temperature (directives.cpp), subcircuits and their
// flattening (subcircuits.cpp), element lines (elements.cpp) and analyses
// and output requests (analyses.cpp) and initial conditions
// (initial_conditions.cpp).  engine/netlist.cpp drives them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/netlist.h"

namespace hostsim::netlist_reading {

// ---- Files: the netlist and those it includes (directives.cpp).

// What reading a netlist file came to.
enum class FileRead { Done, NotRegular, CannotOpen, TooLarge };

// Reads a regular file of at most `room` bytes into `text`: what the file
// holds, and nothing at all from a device, a pipe or a folder.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t room, std::string& text);

// ---- Lines and tokens.

// The blanks of the netlist, whatever the process locale counts as one.
bool is_space(char c);

// Longest name of a node or an element.
inline constexpr std::size_t kMaxNameLength = 128;
// Longest file name of an .include.
inline constexpr std::size_t kMaxPathLength = 4096;

struct LogicalLine {
    int line = 0;  // in its file while it is split, then as Netlist::at reads it
    std::string text;
};

using Tokens = std::vector<std::string>;

// Splits the text into lines, drops comments and joins "+" continuations.
// The title (first line) is returned separately; an included file (title
// null) has none.
std::vector<LogicalLine> logical_lines(const std::string& text, const std::string& file, std::string* title);

// Splits a line into tokens: blanks separate, "=" is a token of its own, and
// blanks inside parentheses or braces stay part of the token
// ("PULSE(0 1 0)", "{2 * R0}").
Tokens tokenize(const std::string& text, const SourceLocation& where);

double number_at(const std::string& token, const SourceLocation& where, const std::string& what);

// Splits the inside of "( ... )" into numbers; blanks and commas separate.
std::vector<double> function_args(const std::string& inner, const SourceLocation& where, const std::string& what);

// A name of a node or an element: no control bytes (NUL among them), none
// of the characters that mean something in a netlist or an output label,
// and at most kMaxNameLength bytes.
void check_name(const std::string& name, const SourceLocation& where, const char* what);

// The first blank-separated word of the text, upper case.
std::string first_word(const std::string& text);

// The expression of a value: the inside of "{...}", or the text as it is.
std::string expression_of(const std::string& value);

// NAME = value triples from tokens[first] on; `what` leads the messages.
std::vector<std::pair<std::string, std::string>> assignments(const Tokens& t, std::size_t first,
                                                             const SourceLocation& where, const std::string& what);

// ---- Library files (library.cpp).

// "FILE SECTION" of a .lib line: the text before its last word, trimmed,
// and that word; the first is empty when the line has one word.
std::pair<std::string, std::string> library_reference(const std::string& rest);

// The lines of one section of a library file, from ".lib SECTION" to
// ".endl"; with no section asked for, every line.
class SectionFilter {
public:
    explicit SectionFilter(const std::string& section);
    // Whether the line is one to read; the section's own .lib and .endl
    // lines are not.
    bool keeps(const std::string& head, const std::string& text);
    // Whether the section was met (true when none is asked for).
    bool found() const { return found_; }

private:
    std::string section_;  // upper case
    bool inside_ = false;
    bool found_ = false;
};

// ---- One line handed to the function that reads it.

struct Statement {
    const LogicalLine& line;
    const Tokens& tokens;
    const std::string& head;  // tokens[0], upper case
    const SourceLocation& where;
    std::size_t index = 0;  // of the line in Reader::lines_
};

// ---- Directives read in order with the elements: they fill in the netlist.

void read_op(Netlist& n, const Statement& s);
void read_dc(Netlist& n, const Statement& s);
void read_tran(Netlist& n, const Statement& s);
void read_ac(Netlist& n, const Statement& s);
void read_print(Netlist& n, const Statement& s);  // .print, .save, .plot and .probe
void read_options(Netlist& n, const Statement& s);
void read_title(Netlist& n, const Statement& s);
void read_ic(Netlist& n, const Statement& s);
void read_meas(Netlist& n, const Statement& s);  // .meas and .measure (measure.cpp)

// Throws at its line for an .ic whose node no element connects.
void check_initial_conditions(const Netlist& n);

// ---- Elements.

// The letter of a subcircuit instance; the reader flattens it in place.
inline constexpr char kInstanceLetter = 'X';

// Whether an element line may start with `letter` (upper case).
bool is_element_letter(char letter);

// The error for a line whose first letter names no element; `token` is the
// line's first.
SimError unknown_element(const std::string& token, const SourceLocation& where);

// An element line as the reader of its letter sees it: the element with its
// name, letter and line set, and the name of the .model it refers to.
struct ElementLine {
    const Tokens& tokens;
    const SourceLocation& where;
    Element& element;
    std::string& model;
};

// Reads `count` nodes from tokens[1] on into the element.
void read_nodes(ElementLine& l, std::size_t count);

// The readers of the elements that refer to other nodes or elements
// (controlled.cpp): E and G, F and H, K and S.
void read_voltage_controlled(ElementLine& l);
void read_current_controlled(ElementLine& l);
void read_coupling(ElementLine& l);
void read_switch(ElementLine& l);

// Throws at the line of the first F, H or K whose controls do not name an
// element of the kind it needs (a voltage source, two inductors).
void check_controls(const Netlist& n);

// Refuses a device's TEMPAMB number below absolute zero, at the line that
// gave it.
void check_ambient(const Element& e, const Netlist& n);

// ---- Definitions collected before the elements are built.

struct ParameterDefinition {
    std::string expression;
    int line = 0;
};

struct ModelDefinition {
    std::string name;
    std::string type;  // upper case: "D" or "SW"
    std::string body;  // the text after the type: "(TAU=2u RB=1m)" or "TAU=2u RB=1m"
    int line = 0;
};

struct SubcircuitDefinition {
    std::string name;
    int line = 0;
    std::vector<std::string> pins;  // lower case
    std::set<std::string> header_parameters;
    std::vector<std::pair<std::string, ParameterDefinition>> parameters;  // header defaults, then body .param
    std::vector<ModelDefinition> models;
    std::vector<std::size_t> body;  // element lines, indices into Reader::lines_
    bool models_listed = false;     // an instance's .model sets are in Netlist::models
};

// The .param names one level of the netlist sees: the top level, or one
// subcircuit instance (whose parent is the top level).
struct Scope {
    const Scope* parent = nullptr;
    std::map<std::string, ParameterDefinition> definitions;
    std::vector<std::string> order;                // the names of `definitions` as they were defined
    mutable std::map<std::string, double> values;  // the evaluated ones and those an instance passed
};

// A .model evaluated: its type and its parameters with their values as written.
struct Model {
    std::string type;
    std::vector<DeviceParameter> parameters;
};

// The .model sets of one level.
using Models = std::map<std::string, Model>;

// A switch's RON, ROFF, VT and VH from its .model of type SW; throws at the
// .model's line for a parameter a switch does not have or a value out of
// its range.
void read_switch_model(const std::string& name, const Model& model, const Netlist& n, SwitchParameters& into);

// Where the elements of a level go: the prefix of their names, the nodes
// their pins stand for, their parameters and models.
struct Level {
    std::string prefix;                       // "X1.X2.", empty at the top level
    std::map<std::string, std::string> pins;  // pin (lower case) -> node outside
    Scope* scope = nullptr;
    const Models* models = nullptr;  // of the subcircuit, null at the top level
    std::vector<std::string> chain;  // the subcircuits being expanded
};

// Reads one netlist in three passes: the text with its included files into
// lines, the definitions out of those lines, then the elements and the
// directives that remain, in their order.
class Reader {
public:
    Reader(Netlist& n, const StepPoint& point) : n_(n), point_(point) {}

    void read(const std::string& text, const std::string& file);

private:
    // Reading the text and the included files (netlist.cpp, directives.cpp).
    // Reads the lines of a file; with a `section`, those of its section
    // ".lib section" ... ".endl" only, and returns whether it has one.
    bool read_file(const std::string& text, const std::string& file, bool main, const std::string& section = "");
    void include(const std::string& rest, const std::string& file, const SourceLocation& where);
    void library(const std::string& rest, const std::string& file, const SourceLocation& where);  // library.cpp
    // The file name of an .include or .lib: `rest` trimmed, unquoted and checked.
    static std::string file_name(const std::string& rest, const SourceLocation& where, const std::string& directive);
    // Reads the file `name` (relative to `file`), or its section, in place
    // of the directive at `where`, within the limits of included files.
    void read_included(const std::string& name, const std::string& file, const SourceLocation& where,
                       const std::string& directive, const std::string& section);

    // Collecting the definitions (netlist.cpp, directives.cpp, subcircuits.cpp).
    void collect();
    void collect_line(const Statement& s);
    void define_parameters(const Statement& s);
    std::vector<std::pair<std::string, std::string>> parameter_assignments(const Tokens& t, const SourceLocation& where);
    void define_model(const Statement& s);
    ModelDefinition model_definition(const Tokens& t, int id, const SourceLocation& where);
    void define_temperature(const Statement& s);
    void define_step(const Statement& s);  // step.cpp
    void open_subcircuit(const Statement& s);
    void close_subcircuit(const Statement& s);
    SubcircuitDefinition& define_subcircuit(const Tokens& t, int id, const SourceLocation& where);
    void subcircuit_body_line(const Statement& s);

    // Expressions (directives.cpp).
    void evaluate_parameters(const Scope& scope);
    double evaluate(const std::string& expression, const Scope& scope, int id);
    double value_of(const std::string& name, const Scope& scope, int id);
    std::string substitute(const std::string& text, const Scope& scope, int id);
    Model model_parameters(const ModelDefinition& m, const Scope& scope);

    // Building the elements (netlist.cpp, elements.cpp, subcircuits.cpp).
    void expand();
    void control_line(const LogicalLine& l);
    void element_line(const LogicalLine& l, Level& level);
    void merge_model(Element& e, const std::string& model, const Level& level, const SourceLocation& where);
    // The .model `name` as the level sees it, that of type `type`; throws at
    // `where` when there is none or it has another type.
    const Model& find_model(const Element& e, const std::string& name, const std::string& type, const Level& level,
                            const SourceLocation& where) const;
    void count_item(const SourceLocation& where);
    void instance(const Tokens& t, int id, const SourceLocation& where, Level& level);
    void list_models(const Models& models, const Level& level);
    void list_model(const std::string& name, const Model& model,
                    const std::function<std::string(const std::string&)>& imported);
    std::string outer_node(const std::string& node, const Level& level) const;
    std::string placed_node(const std::string& node, const Level& level, const SourceLocation& where);
    std::string imported_name(const std::string& value, const Level& level) const;
    double temperature();

    Netlist& n_;
    const StepPoint& point_;
    std::vector<LogicalLine> lines_;
    std::size_t included_bytes_ = 0;
    std::vector<std::pair<std::string, std::string>> stack_;  // files being read: canonical and shown name

    Scope top_;
    std::vector<ModelDefinition> top_models_;
    Models top_models_evaluated_;
    std::map<std::string, SubcircuitDefinition> subcircuits_;
    SubcircuitDefinition* open_ = nullptr;  // the .subckt being collected
    int temp_line_ = 0;
    std::string temp_text_;
    std::vector<std::size_t> top_lines_;

    std::set<std::string> names_;
    std::map<std::string, std::string> node_levels_;  // a node of the flattened netlist -> the prefix of its level
    std::size_t items_ = 0;
};

}  // namespace hostsim::netlist_reading
