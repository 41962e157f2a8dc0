// validate: the runs of the two simulators.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/netlist.h"

namespace validate {
namespace {

// Copies the whole stream buffer, line ends included, so a template reaches fill unaltered. A file
// that cannot be opened throws here instead of passing for an empty netlist.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces every {{KEY}} of the template; a key without a value is an error.
std::string fill(std::string text, const std::map<std::string, std::string>& values, const std::string& name) {
    for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at)) {
        const std::size_t end = text.find("}}", at);
        if (end == std::string::npos) throw std::runtime_error(name + ": an unclosed {{");
        const std::string key = text.substr(at + 2, end - at - 2);
        const auto value = values.find(key);
        if (value == values.end()) throw std::runtime_error(name + ": no value for {{" + key + "}}");
        text.replace(at, end + 2 - at, value->second);
        // The search goes on behind the inserted value, so braces inside a value are not expanded,
        // and a value that contains its own key cannot keep the loop running.
        at += value->second.size();
    }
    return text;
}

// wrdata with wr_singlescale and wr_vecnames: a row of names, then rows of
// numbers (a complex vector has two columns of one name).
Table read_wrdata(const fs::path& file) {
    Table t;
    std::ifstream in(file);
    std::string line;
    // A missing or empty file gives a table without rows. The caller decides whether that is an
    // error.
    if (!std::getline(in, line)) return t;
    std::istringstream names(line);
    for (std::string n; names >> n;) t.columns.push_back(n);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<double> row;
        for (double v; fields >> v;) row.push_back(v);
        // A row counts when it has one number per column name; a blank or cut-off line is dropped,
        // which keeps the columns aligned.
        if (row.size() == t.columns.size()) t.rows.push_back(row);
    }
    return t;
}

}  // namespace

std::map<std::string, Table> Runner::hostsim(const std::string& name, const std::map<std::string, std::string>& values) {
    const std::string text = fill(read_text(netlists_ / (name + ".cir")), values, name + ".cir");
    const hostsim::Netlist netlist = hostsim::parse_netlist(text, name + ".cir");
    hostsim::Circuit circuit(netlist, &plugin_);
    hostsim::RunOptions options;
    options.ac_format = hostsim::RunOptions::AcFormat::Cartesian;
    std::map<std::string, Table> tables;
    for (const hostsim::Analysis& a : netlist.analyses) {
        hostsim::ResultTable r = hostsim::run_analysis(circuit, a, options);
        // The tables are keyed by the analysis name, so a second analysis of the same name in one
        // netlist replaces the first.
        tables[r.analysis] = Table{r.columns, r.rows};
    }
    return tables;
}

std::map<std::string, Table> Runner::ngspice(const std::string& name, std::map<std::string, std::string> values,
                                             const std::vector<std::string>& outputs, bool may_fail) {
    // The counter makes the folder unique within this Runner even when a netlist runs repeatedly:
    // the first run of "forward" gets peer-1-forward.
    const fs::path folder = work_ / ("peer-" + std::to_string(++runs_) + "-" + name);
    fs::create_directories(folder);
    values["DIR"] = folder.string();
    const fs::path netlist = folder / "peer.cir", log = folder / "peer.log";
    std::ofstream(netlist) << fill(read_text(netlists_ / (name + ".peer.cir")), values, name + ".peer.cir");
    const std::string command = "cd '" + folder.string() + "' && ngspice -b peer.cir >peer.log 2>&1";
    // ngspice -b exits with 1 after a control section even when it ran;
    // what counts is the files it wrote.
    static_cast<void>(std::system(command.c_str()));
    std::map<std::string, Table> tables;
    for (const std::string& out : outputs) {
        Table t = read_wrdata(folder / out);
        // With may_fail an output without rows is handed back as an empty table, so the caller has
        // to test for it.
        if (t.rows.empty() && !may_fail)
            throw std::runtime_error("ngspice wrote no " + out + " for " + name + " (see " + log.string() +
                                     " with --keep)");
        tables[out] = std::move(t);
    }
    return tables;
}

// Linear interpolation of (x, y) at u; x ascending.
double interpolate(const std::vector<double>& x, const std::vector<double>& y, double u) {
    const auto it = std::lower_bound(x.begin(), x.end(), u);
    if (it == x.begin()) return y.front();
    if (it == x.end()) return y.back();
    const std::size_t k = static_cast<std::size_t>(it - x.begin());
    const double x0 = x[k - 1], x1 = x[k];
    // For u inside the range lower_bound leaves x0 < u <= x1. With x = {0, 2}, y = {0, 10} and u =
    // 1 the result is 5. Outside the range the end values are held, so neither vector may be
    // empty.
    return x1 > x0 ? y[k - 1] + (y[k] - y[k - 1]) * (u - x0) / (x1 - x0) : y[k];
}

}  // namespace validate
