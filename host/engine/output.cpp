/*
 * Turns results into text files and supplies naming, quoting and program lookup for the plotting
 * code. A table goes out whole through write_csv or row by row through CsvFile; both use the same
 * header and row writers, so the format is identical. CsvFile expects begin, then row for each
 * line, then finish, and checks its stream after each write. Measurement files are committed once
 * their last row is written.
 */
#include "engine/output.h"

#include <unistd.h>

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
    // Quotes are added only where a comma, quote or newline would break the line apart; a quote
    // inside is doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// "out.csv" with the tag "tran": "out.tran.csv".
std::string tagged_name(const std::string& path, const std::string& tag) {
    const std::filesystem::path p(path);
    // Only the last extension moves: "runs/a.b.csv" gives "runs/a.b.tran.csv", and a name without
    // one gets the tag at its end.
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

void write_csv(const ResultTable& table, std::ostream& out) {
    write_csv_header(table, out);
    for (const auto& row : table.rows) write_csv_row(row, out);
}

// Members are initialized in the order they are declared: path_ must precede file_, which opens
// it, and file_ must precede out_, which refers to its stream. The parameter has been moved from,
// so file_ reads the member.
CsvFile::CsvFile(std::string path) : path_(std::move(path)), file_(path_), out_(file_.stream()) {}

CsvFile::~CsvFile() {
    if (file_.committed()) return;
    try {
        // SimError must not leave a destructor: during unwinding, a second exception would end the
        // program.
        file_.commit();
    } catch (const SimError&) {
        // The run has already failed; its own error is the one to report.
    }
}

void CsvFile::begin(const ResultTable& table) {
    write_csv_header(table, out_);
    check();
}

void CsvFile::row(const std::vector<double>& values) {
    write_csv_row(values, out_);
    check();
}

void CsvFile::finish() { file_.commit(); }

void CsvFile::check() {
    if (!out_) throw SimError(fmt::format("error while writing '{}'", path_));
}

std::vector<std::string> output_names(const std::string& path, const std::vector<std::string>& analyses) {
    if (analyses.size() == 1) return {path};
    std::map<std::string, int> of_kind, numbered;
    for (const std::string& kind : analyses) ++of_kind[kind];
    std::vector<std::string> names;
    for (const std::string& kind : analyses) {
        // The first pass counts each kind, the second numbers only the repeated ones: op, dc, dc
        // gives op, dc1, dc2.
        names.push_back(tagged_name(path, of_kind[kind] > 1 ? kind + std::to_string(++numbered[kind]) : kind));
    }
    return names;
}

std::string measure_file_name(const std::string& path) { return tagged_name(path, "meas"); }

void write_measure_file(const std::vector<MeasureResult>& results, const std::string& path) {
    // One run without leading columns, so both overloads share one writer.
    write_measure_file({}, {{{}, results}}, path);
}

void write_measure_file(const std::vector<std::string>& leading, const std::vector<MeasureRows>& runs,
                        const std::string& path) {
    OutputFile file(path);
    std::ostream& out = file.stream();
    for (const std::string& name : leading) out << name << ',';
    out << "name,value\n";
    for (const MeasureRows& run : runs) {
        for (const MeasureResult& r : run.results) {
            for (const double v : run.leading) fmt::print(out, "{},", v);
            if (r.value) fmt::print(out, "{},{}\n", r.name, *r.value);
            else fmt::print(out, "{},failed\n", r.name);
        }
    }
    file.commit();
}

std::string plot_script_name(const std::string& png_path) { return png_path + ".gp"; }

std::string gnuplot_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        // The first match in PATH order wins; empty entries were skipped above instead of meaning
        // the current directory.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace hostsim
