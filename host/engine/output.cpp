#include "engine/output.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

void write_csv_header(const ResultTable& table, std::ostream& out) {
    for (std::size_t k = 0; k < table.columns.size(); ++k) {
        out << (k > 0 ? "," : "") << csv_field(table.columns[k]);
    }
    out << '\n';
}

void write_csv_row(const std::vector<double>& row, std::ostream& out) {
    for (std::size_t k = 0; k < row.size(); ++k) fmt::print(out, "{}{:.10g}", k > 0 ? "," : "", row[k]);
    out << '\n';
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

std::string output_name(const std::string& path, const std::string& analysis, bool several) {
    if (!several) return path;
    const std::filesystem::path p(path);
    return (p.parent_path() / (p.stem().string() + "." + analysis + p.extension().string())).string();
}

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
    std::ostringstream script;
    script << "set terminal pngcairo size 1200,800 noenhanced\n";
    script << "set output \"" << gnuplot_string(png_path) << "\"\n";
    script << "set datafile separator \",\"\n";
    script << "set key outside right top\nset grid\n";
    script << "set title \"" << gnuplot_string(title) << "\"\n";
    script << "set xlabel \"" << gnuplot_string(table.columns[0]) << "\"\n";
    const bool ac = table.analysis == "ac";
    // Second axis: phases in AC, currents otherwise (they rarely share a
    // scale with voltages).
    auto second_axis = [&](const std::string& c) {
        if (ac) return c.rfind("phase(", 0) == 0;
        const auto colon = c.find(':');
        return c.rfind("I(", 0) == 0 || (colon != std::string::npos && colon + 1 < c.size() && c[colon + 1] == 'I');
    };
    bool any_second = false, any_first = false;
    for (std::size_t k = 1; k < table.columns.size(); ++k) (second_axis(table.columns[k]) ? any_second : any_first) = true;
    const bool two_axes = any_second && any_first;
    if (ac) script << "set logscale x\n";
    if (two_axes) {
        script << "set y2tics\nset ytics nomirror\n";
        script << (ac ? "set y2label \"phase [deg]\"\n" : "set ylabel \"voltage, other\"\nset y2label \"current [A]\"\n");
    }
    script << "plot ";
    bool first = true;
    for (std::size_t k = 1; k < table.columns.size(); ++k) {
        const std::string& c = table.columns[k];
        script << (first ? "" : ", \\\n     ") << "\"" << gnuplot_string(csv_path) << "\" using 1:" << (k + 1)
               << " skip 1 with lines lw 2 title \"" << gnuplot_string(c) << "\""
               << (two_axes && second_axis(c) ? " axes x1y2" : "");
        first = false;
    }
    script << "\n";
    const std::string script_path = png_path + ".gp";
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
