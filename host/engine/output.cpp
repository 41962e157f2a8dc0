#include "engine/output.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "engine/error.h"

namespace hostsim {
namespace {

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string gnuplot_string(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// "out.csv" with the tag "tran": "out.tran.csv".
std::string tagged_name(const std::string& path, const std::string& tag) {
    const std::filesystem::path p(path);
    return (p.parent_path() / (p.stem().string() + "." + tag + p.extension().string())).string();
}

void write_csv_header(const ResultTable& table, std::ostream& out) {
    for (std::size_t k = 0; k < table.columns.size(); ++k) {
        out << (k > 0 ? "," : "") << csv_field(table.columns[k]);
    }
    out << '\n';
}

void write_csv_row(const std::vector<double>& row, std::ostream& out) {
    // The abscissa as the shortest text that reads back as the same number:
    // steps far below a ten-digit time (a device may ask for 1e-16 s) stay
    // apart.  Values with ten significant digits.
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (k == 0) fmt::print(out, "{}", row[k]);
        else fmt::print(out, ",{:.10g}", row[k]);
    }
    out << '\n';
}

}  // namespace

namespace {

enum class Quantity { Voltage, Current, Other };

// What a column records, read from its probe label: node voltages and
// element currents by their form, with an AC part such as "mag(" in front;
// device outputs are of a kind hostsim does not know.
Quantity quantity_of(std::string label) {
    for (const char* part : {"mag(", "re(", "im(", "db("}) {
        if (label.rfind(part, 0) == 0) label.erase(0, std::string(part).size());
    }
    if (label.rfind("V(", 0) == 0) return Quantity::Voltage;
    if (label.rfind("I(", 0) == 0) return Quantity::Current;
    return Quantity::Other;
}

struct Panel {
    std::vector<std::size_t> columns;
    double peak = 0.0;
};

}  // namespace

std::vector<std::vector<std::size_t>> plot_panels(const std::vector<std::string>& columns,
                                                  const std::vector<double>& peaks, bool ac) {
    constexpr double kPanelRange = 20.0;
    // Node voltages and element currents each start a panel; every other
    // column joins the panel whose scale is nearest its own, within the
    // range, or starts one.
    std::vector<Panel> panels;
    Panel voltages, currents, phases;
    std::vector<std::size_t> others;
    for (std::size_t k = 1; k < columns.size(); ++k) {
        Panel* own = nullptr;
        if (ac && columns[k].rfind("phase(", 0) == 0) {
            own = &phases;
        } else if (quantity_of(columns[k]) == Quantity::Voltage) {
            own = &voltages;
        } else if (quantity_of(columns[k]) == Quantity::Current) {
            own = &currents;
        }
        if (own == nullptr) {
            others.push_back(k);
            continue;
        }
        own->columns.push_back(k);
        own->peak = std::max(own->peak, peaks[k]);
    }
    for (Panel* p : {&voltages, &currents}) {
        if (!p->columns.empty()) panels.push_back(*p);
    }
    std::stable_sort(others.begin(), others.end(), [&peaks](std::size_t a, std::size_t b) { return peaks[a] > peaks[b]; });
    for (const std::size_t k : others) {
        Panel* nearest = nullptr;
        double distance = std::log(kPanelRange);
        for (Panel& p : panels) {
            // A column that stays at 0 fits any scale.
            const double d = peaks[k] == 0.0 ? 0.0 : p.peak == 0.0 ? HUGE_VAL : std::fabs(std::log(peaks[k] / p.peak));
            if (d <= distance) {
                nearest = &p;
                distance = d;
            }
        }
        if (nearest == nullptr) {
            panels.push_back({{}, peaks[k]});
            nearest = &panels.back();
        }
        nearest->columns.push_back(k);
        nearest->peak = std::max(nearest->peak, peaks[k]);
    }
    if (!phases.columns.empty()) panels.push_back(phases);
    std::vector<std::vector<std::size_t>> result;
    for (Panel& p : panels) {
        // Columns in netlist order within each panel.
        std::sort(p.columns.begin(), p.columns.end());
        result.push_back(p.columns);
    }
    return result;
}

namespace {

// The largest magnitude of each column of a CSV file that hostsim wrote,
// read back row by row (the rows of a long run are not kept in memory).
std::vector<double> csv_column_peaks(const std::string& csv_path, std::size_t columns) {
    std::vector<double> peaks(columns, 0.0);
    std::ifstream in(csv_path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        const char* at = line.data();
        const char* end = at + line.size();
        for (std::size_t k = 0; k < columns && at < end; ++k) {
            double v = 0.0;
            const auto [next, error] = std::from_chars(at, end, v);
            if (error == std::errc() && std::isfinite(v)) peaks[k] = std::max(peaks[k], std::fabs(v));
            at = next;
            while (at < end && *at != ',') ++at;
            if (at < end) ++at;
        }
    }
    return peaks;
}

}  // namespace

void write_csv(const ResultTable& table, std::ostream& out) {
    write_csv_header(table, out);
    for (const auto& row : table.rows) write_csv_row(row, out);
}

CsvFile::CsvFile(std::string path) : path_(std::move(path)), out_(path_) {
    if (!out_) throw SimError(fmt::format("cannot write '{}'", path_));
}

void CsvFile::begin(const ResultTable& table) {
    write_csv_header(table, out_);
    check();
}

void CsvFile::row(const std::vector<double>& values) {
    write_csv_row(values, out_);
    check();
}

void CsvFile::finish() {
    out_.close();
    check();
}

void CsvFile::check() {
    if (!out_) throw SimError(fmt::format("error while writing '{}'", path_));
}

void write_csv_file(const ResultTable& table, const std::string& path) {
    std::ofstream out(path);
    if (!out) throw SimError(fmt::format("cannot write '{}'", path));
    write_csv(table, out);
    if (!out) throw SimError(fmt::format("error while writing '{}'", path));
}

std::vector<std::string> output_names(const std::string& path, const std::vector<std::string>& analyses) {
    if (analyses.size() == 1) return {path};
    std::map<std::string, int> of_kind, numbered;
    for (const std::string& kind : analyses) ++of_kind[kind];
    std::vector<std::string> names;
    for (const std::string& kind : analyses) {
        names.push_back(tagged_name(path, of_kind[kind] > 1 ? kind + std::to_string(++numbered[kind]) : kind));
    }
    return names;
}

std::string measure_file_name(const std::string& path) { return tagged_name(path, "meas"); }

void write_measure_file(const std::vector<MeasureResult>& results, const std::string& path) {
    write_measure_file({}, {{{}, results}}, path);
}

void write_measure_file(const std::vector<std::string>& leading, const std::vector<MeasureRows>& runs,
                        const std::string& path) {
    std::ofstream out(path);
    if (!out) throw SimError(fmt::format("cannot write '{}'", path));
    for (const std::string& name : leading) out << name << ',';
    out << "name,value\n";
    for (const MeasureRows& run : runs) {
        for (const MeasureResult& r : run.results) {
            for (const double v : run.leading) fmt::print(out, "{},", v);
            if (r.value) fmt::print(out, "{},{}\n", r.name, *r.value);
            else fmt::print(out, "{},failed\n", r.name);
        }
    }
    if (!out) throw SimError(fmt::format("error while writing '{}'", path));
}

std::string plot_script_name(const std::string& png_path) { return png_path + ".gp"; }

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool plot_csv(const ResultTable& table, const std::string& csv_path, const std::string& png_path,
              const std::string& title, std::string& why) {
    const std::string gnuplot = find_program("gnuplot");
    if (gnuplot.empty()) {
        why = "gnuplot is not installed (apt-get install gnuplot-nox)";
        return false;
    }
    if (table.columns.size() < 2 || table.rows.empty()) {
        why = "there is nothing to plot";
        return false;
    }
    const bool ac = table.analysis == "ac";
    const auto panels = plot_panels(table.columns, csv_column_peaks(csv_path, table.columns.size()), ac);
    const int height = 160 + 320 * static_cast<int>(panels.size());
    std::ostringstream script;
    script << "set terminal pngcairo size 1200," << height << " noenhanced\n";
    script << "set output \"" << gnuplot_string(png_path) << "\"\n";
    script << "set datafile separator \",\"\n";
    // Fixed side margins keep the panels' abscissas aligned.
    script << "set key outside right top\nset grid\nset lmargin 12\nset rmargin 30\n";
    if (ac) script << "set logscale x\n";
    script << "set multiplot layout " << panels.size() << ",1 title \"" << gnuplot_string(title) << "\"\n";
    for (std::size_t n = 0; n < panels.size(); ++n) {
        // The abscissa is named below the lowest panel only.
        script << "set xlabel \"" << (n + 1 == panels.size() ? gnuplot_string(table.columns[0]) : "") << "\"\n";
        script << "plot ";
        for (std::size_t k = 0; k < panels[n].size(); ++k) {
            const std::size_t column = panels[n][k];
            script << (k == 0 ? "" : ", \\\n     ") << "\"" << gnuplot_string(csv_path) << "\" using 1:" << (column + 1)
                   << " skip 1 with lines lw 2 title \"" << gnuplot_string(table.columns[column]) << "\"";
        }
        script << "\n";
    }
    script << "unset multiplot\n";
    const std::string script_path = plot_script_name(png_path);
    {
        std::ofstream out(script_path);
        out << script.str();
        if (!out) {
            why = "cannot write " + script_path;
            return false;
        }
    }
    const pid_t child = fork();
    if (child == 0) {
        execl(gnuplot.c_str(), "gnuplot", script_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "gnuplot failed (see " + script_path + ")";
        return false;
    }
    std::error_code ignored;
    std::filesystem::remove(script_path, ignored);
    return true;
}

}  // namespace hostsim
