/*
 * Turns the fit's figure results into text. figure_rows formats each figure as a row of cells, and
 * aligned pads those rows into columns. part_file_text sets that table behind comment marks and
 * ahead of the model card, while miss_lines words the figures that were not met. Both the rows and
 * the miss lines take their values from value_text, so a figure reads the same in each.
 */
#include "results_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace fit {

// Four significant digits: 0.0123456 with unit "V" gives "0.01235 V". NaN or an infinity gives
// "unsolved", and an empty unit leaves no trailing blank.
std::string value_text(double v, const char* unit) {
    if (!std::isfinite(v)) return "unsolved";
    const std::string u(unit);
    return u.empty() ? fmt::format("{:.4g}", v) : fmt::format("{:.4g} {}", v, u);
}

std::vector<std::vector<std::string>> figure_rows(const std::vector<FigureResult>& figures) {
    std::vector<std::vector<std::string>> rows;
    for (const FigureResult& f : figures) {
        const FigureInfo& info = figure_info(f.figure);
        // The cells must keep the order of kTableHeader. The error is a fraction here, so 0.0123
        // prints as "+1.23 %"; a model value that is not finite shows "-".
        rows.push_back({info.key, f.condition, value_text(f.datasheet, info.unit), value_text(f.model, info.unit),
                        std::isfinite(f.model) ? fmt::format("{:+.2f} %", 100 * f.error()) : "-",
                        fmt::format("{:g} %", 100 * f.tolerance), f.met() ? "yes" : "no"});
    }
    return rows;
}

namespace {

// The rows as aligned columns, each line behind `lead`.
std::string aligned(const std::vector<std::vector<std::string>>& rows, const std::string& lead) {
    std::vector<std::vector<std::string>> all{std::vector<std::string>(std::begin(kTableHeader), std::end(kTableHeader))};
    all.insert(all.end(), rows.begin(), rows.end());
    // One width per header cell, so a row with more cells than the header would index past the
    // end.
    std::vector<std::size_t> width(all.front().size(), 0);
    for (const auto& row : all)
        for (std::size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    std::string text;
    for (const auto& row : all) {
        std::string line = lead;
        for (std::size_t k = 0; k < row.size(); ++k) line += fmt::format("{:<{}}  ", row[k], width[k]);
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

}  // namespace

std::string part_file_text(const Datasheet& d, const FitResult& fit, const FitStatistics& stats) {
    const auto missed = std::count_if(fit.figures.begin(), fit.figures.end(), [](const FigureResult& f) { return !f.met(); });
    std::string text = fmt::format("* {}: fitted by diode-fit from {}\n", d.name, d.file);
    text += fmt::format("* {} of {} figures met; {} simulations in {:.1f} s on {} threads\n",
                        fit.figures.size() - static_cast<std::size_t>(missed), fit.figures.size(), stats.simulations,
                        stats.seconds, stats.threads);
    // The leading asterisk keeps the table a comment for a SPICE reader.
    text += aligned(figure_rows(fit.figures), "* ");
    return text + fit.part.model_card(d.name);
}

std::vector<std::string> miss_lines(const std::vector<FigureResult>& figures) {
    std::vector<std::string> lines;
    for (const FigureResult& f : figures) {
        if (f.met()) continue;
        const FigureInfo& info = figure_info(f.figure);
        lines.push_back(fmt::format("missed {} ({}): model {} against datasheet {} (tolerance {:g} %)", info.key,
                                    f.condition, value_text(f.model, info.unit), value_text(f.datasheet, info.unit),
                                    100 * f.tolerance));
    }
    return lines;
}

}  // namespace fit
