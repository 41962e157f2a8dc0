// Analyses (.op, .dc, .tran, .ac), their sizes, and the output requests
// (.print and its kin) with their probes.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim {
namespace netlist_reading {
namespace {

// Turns the tokens of one control line into an Analysis or a PrintRequest on the netlist, and
// works out from an Analysis how many points it has and where each lies. The readers check every
// field before they append, so a line that throws leaves no record behind. The size checks call
// points_to_run and min_step on the half-built record, so the fields those use must be filled in
// first. parse_probe stands apart from the netlist and yields one Probe from one token.
Analysis analysis_of(Analysis::Kind kind, const Statement& s) {
    Analysis a;
    a.kind = kind;
    a.line = s.line.line;
    return a;
}

// Indexes the tokens unchecked, so callers compare the token count first.
double value_at(const Statement& s, std::size_t i, const char* what) { return number_at(s.tokens[i], s.where, what); }

Analysis::Spacing spacing_of(const std::string& word, const SourceLocation& where) {
    const std::string spacing = to_upper(word);
    if (spacing == "DEC") return Analysis::Spacing::Dec;
    if (spacing == "OCT") return Analysis::Spacing::Oct;
    if (spacing == "LIN") return Analysis::Spacing::Lin;
    throw SimError(where, fmt::format(".ac: unknown spacing '{}' (dec, oct or lin)", excerpt(word)));
}

}  // namespace

void read_op(Netlist& n, const Statement& s) {
    if (s.tokens.size() != 1) throw SimError(s.where, ".op takes no arguments");
    n.analyses.push_back(analysis_of(Analysis::Kind::Op, s));
}

void read_dc(Netlist& n, const Statement& s) {
    const SourceLocation& where = s.where;
    Analysis a = analysis_of(Analysis::Kind::Dc, s);
    if (s.tokens.size() != 5) throw SimError(where, ".dc needs: source start stop step");
    a.sweep_source = to_upper(s.tokens[1]);
    a.start = value_at(s, 2, ".dc start");
    a.stop = value_at(s, 3, ".dc stop");
    a.step = value_at(s, 4, ".dc step");
    // A zero step is caught before the division. The quotient is negative when the step leads away
    // from stop: 5 to 0 by -1 gives 5 and passes, by 1 gives -5 and throws. Equal start and stop
    // give 0, a sweep of one point.
    if (a.step == 0.0 || (a.stop - a.start) / a.step < 0.0) {
        throw SimError(where, ".dc step must be non-zero and lead from start to stop");
    }
    // Written as a negated "less than" so that a NaN quotient is refused too. The quotient counts
    // intervals, one fewer than the points, hence the strict comparison.
    if (!((a.stop - a.start) / a.step < static_cast<double>(kMaxSweepPoints))) {
        throw SimError(where, fmt::format(".dc sweep has more than {} points", kMaxSweepPoints));
    }
    // A sweep may run downwards, so the lower of the two ends is tested.
    if (a.sweep_source == kTemperatureSweep && std::min(a.start, a.stop) < kAbsoluteZero) {
        throw SimError(where, fmt::format(".dc TEMP: {} lies below {} degrees Celsius",
                                          format_number(std::min(a.start, a.stop)), format_number(kAbsoluteZero)));
    }
    n.analyses.push_back(a);
}

void read_tran(Netlist& n, const Statement& s) {
    const SourceLocation& where = s.where;
    Analysis a = analysis_of(Analysis::Kind::Tran, s);
    a.uic = s.tokens.size() > 1 && to_upper(s.tokens.back()) == "UIC";
    // The flag is counted off before the positions are read: ".tran 1n 1u uic" has four tokens but
    // a count of 3, so "uic" is not read as tstart.
    const std::size_t count = s.tokens.size() - (a.uic ? 1 : 0);
    if (count < 3 || count > 5) throw SimError(where, ".tran needs: tstep tstop [tstart [tmax]] [uic]");
    a.tstep = value_at(s, 1, ".tran tstep");
    a.tstop = value_at(s, 2, ".tran tstop");
    if (count > 3) a.tstart = value_at(s, 3, ".tran tstart");
    if (count > 4) a.tmax = value_at(s, 4, ".tran tmax");
    if (a.tstep <= 0.0 || a.tstop <= 0.0) throw SimError(where, ".tran tstep and tstop must be positive");
    if (a.tstart < 0.0 || a.tstart >= a.tstop) throw SimError(where, ".tran tstart must lie in [0, tstop)");
    if (a.tmax < 0.0) throw SimError(where, ".tran tmax must be positive");
    if (a.tstop < a.min_step()) {
        throw SimError(where, fmt::format(".tran tstop {} s lies below the minimum step {} s", format_number(a.tstop),
                                          format_number(a.min_step())));
    }
    if (!(a.tstop / a.tstep <= kMaxTranIntervals)) {
        throw SimError(where, fmt::format(".tran tstop / tstep is {}; at most {} steps of tstep are run",
                                          format_number(a.tstop / a.tstep), format_number(kMaxTranIntervals)));
    }
    // A tmax of 0 means not given and skips this test. With tstop 1 ms the minimum step is 1e-14
    // s.
    if (a.tmax > 0.0 && a.tmax < a.min_step()) {
        throw SimError(where, fmt::format(".tran tmax {} s lies below the minimum step {} s (tstop * 1e-11)",
                                          format_number(a.tmax), format_number(a.min_step())));
    }
    n.analyses.push_back(a);
}

void read_ac(Netlist& n, const Statement& s) {
    const SourceLocation& where = s.where;
    Analysis a = analysis_of(Analysis::Kind::Ac, s);
    if (s.tokens.size() != 5) throw SimError(where, ".ac needs: dec|oct|lin points fstart fstop");
    a.spacing = spacing_of(s.tokens[1], where);
    const double points = value_at(s, 2, ".ac points");
    // The range is tested before the cast to int below, and its negated form also refuses NaN.
    if (!(points >= 1.0 && points <= 1e6) || points != std::floor(points)) {
        throw SimError(where, ".ac points must be a whole number from 1 to 1000000");
    }
    a.points = static_cast<int>(points);
    a.fstart = value_at(s, 3, ".ac fstart");
    a.fstop = value_at(s, 4, ".ac fstop");
    // points_to_run takes logarithms of both frequencies, so they must be positive by then.
    if (a.fstart <= 0.0 || a.fstop < a.fstart) throw SimError(where, ".ac needs 0 < fstart <= fstop");
    // The limit on points alone is not enough, since dec and oct multiply it: 1000000 per decade
    // over two decades is 2000001 points.
    if (a.points_to_run() > kMaxSweepPoints) {
        throw SimError(where, fmt::format(".ac has {} points; at most {} are run", format_number(
                                              static_cast<double>(a.points_to_run())), kMaxSweepPoints));
    }
    n.analyses.push_back(a);
}

void read_print(Netlist& n, const Statement& s) {
    const Tokens& tokens = s.tokens;
    PrintRequest r;
    r.line = s.line.line;
    std::size_t i = 1;
    if (i < tokens.size()) {
        const std::string kind = to_lower(tokens[i]);
        if (kind == "tran" || kind == "ac" || kind == "dc" || kind == "op") {
            r.analysis = kind;
            ++i;
        }
    }
    for (; i < tokens.size(); ++i) {
        r.probes.push_back(parse_probe(tokens[i], s.where));
        // parse_probe stores the line of the resolved place; this puts back the netlist's own line
        // id, negative for included files, which Netlist::at needs.
        r.probes.back().line = s.line.line;
    }
    if (r.probes.empty()) throw SimError(s.where, fmt::format("{} names no output", to_lower(s.head)));
    n.prints.push_back(r);
}

}  // namespace netlist_reading

std::uint64_t Analysis::points_to_run() const {
    // Counted in doubles and capped, so that no count overflows.
    constexpr double kCap = 1e18;
    double count = 0.0;
    if (kind == Kind::Dc) {
        // The 1e-9 absorbs rounding: 0 to 0.3 by 0.1 divides to just under 3, which floor alone
        // would cut to 2, losing the last of the 4 points.
        count = std::floor((stop - start) / step + 1e-9) + 1.0;
    } else if (kind == Kind::Ac) {
        if (spacing == Spacing::Lin) {
            count = points;
        } else {
            // The difference of the logarithms: fstop / fstart may overflow.
            const double octaves_or_decades =
                (std::log(fstop) - std::log(fstart)) / std::log(spacing == Spacing::Dec ? 10.0 : 2.0);
            // The relative slack covers rounding in large counts, the absolute one in small
            // counts. Ten points per decade from 1 to 1000 Hz give 30 + 1 = 31.
            count = std::floor(points * octaves_or_decades * (1.0 + 1e-12) + 1e-9) + 1.0;
        }
    } else {
        return 1;
    }
    // Infinity and NaN also end here, as converting them to an integer is undefined.
    if (!(count < kCap)) return static_cast<std::uint64_t>(kCap);
    return count < 1.0 ? 1 : static_cast<std::uint64_t>(count);
}

double Analysis::point(std::uint64_t k) const {
    const auto n = static_cast<double>(k);
    // Each point is computed from k rather than added to the last, so rounding errors do not build
    // up.
    if (kind == Kind::Dc) return start + n * step;
    // A single point would divide by zero, so it is fstart itself.
    if (spacing == Spacing::Lin) return points == 1 ? fstart : fstart + (fstop - fstart) * n / (points - 1);
    const double ratio = std::pow(spacing == Spacing::Dec ? 10.0 : 2.0, 1.0 / points);
    double value = fstart * std::pow(ratio, n);
    // Over more than 308 decades ratio^n overflows though the frequency
    // does not: then it is taken in two halves.
    if (!std::isfinite(value)) value = fstart * std::pow(ratio, n / 2) * std::pow(ratio, n - n / 2);
    // The tolerance keeps a last point that rounding lifts just above fstop. Since fstart is
    // positive, -1 cannot be mistaken for a frequency.
    return value > fstop * (1.0 + 1e-9) ? -1.0 : value;
}

// The 1e-18 floor takes over when tstop is below 1e-7 s.
double Analysis::min_step() const { return std::max(tstop * 1e-11, 1e-18); }

std::uint64_t Analysis::step_budget() const {
    // The cap keeps the conversion to an integer in range. For tstop 10 and tstep 3 the 3.33
    // intervals round up to 4, a budget of 10000 + 200 steps.
    const double intervals = std::ceil(std::min(tstop / tstep, kMaxTranIntervals));
    return kBaseSteps + kStepsPerInterval * static_cast<std::uint64_t>(intervals);
}

Probe parse_probe(const std::string& text, const SourceLocation& where) {
    Probe p;
    p.line = where.line;
    const std::string upper = to_upper(text);
    // Takes the index of the opening bracket and returns what lies between it and a closing
    // bracket that must end the text; "V()" throws.
    auto inside = [&](std::size_t open) {
        if (upper.back() != ')' || open + 1 >= upper.size() - 1) {
            throw SimError(where, fmt::format("cannot read output '{}'", excerpt(text)));
        }
        return text.substr(open + 1, text.size() - open - 2);
    };
    if (upper.rfind("V(", 0) == 0) {
        const std::string args = inside(1);
        const auto comma = args.find(',');
        p.kind = Probe::Kind::Voltage;
        p.node = to_lower(args.substr(0, comma));
        if (comma != std::string::npos) p.node2 = to_lower(args.substr(comma + 1));
        if (p.node == "gnd") p.node = "0";
        // A grounded second node is dropped, so "V(a,0)" and "V(a)" get the same label.
        if (p.node2 == "gnd" || p.node2 == "0") p.node2.clear();
        if (p.node.empty() || p.node.find(',') != std::string::npos) {
            throw SimError(where, fmt::format("cannot read output '{}'", excerpt(text)));
        }
        p.label = p.node2.empty() ? "V(" + p.node + ")" : "V(" + p.node + "," + p.node2 + ")";
        return p;
    }
    if (upper.rfind("I(", 0) == 0) {
        p.kind = Probe::Kind::Current;
        p.element = to_upper(inside(1));
        p.label = "I(" + p.element + ")";
        return p;
    }
    std::string device, output;
    // Both spellings end in one label: "@d1[temp_jnct]" and "D1:TEMP_JNCT" give "D1:TEMP_JNCT".
    if (upper.size() > 3 && upper[0] == '@' && upper.back() == ']' && upper.find('[') != std::string::npos) {
        const auto open = upper.find('[');
        device = upper.substr(1, open - 1);
        output = upper.substr(open + 1, upper.size() - open - 2);
    } else if (const auto colon = upper.find(':'); colon != std::string::npos) {
        device = upper.substr(0, colon);
        output = upper.substr(colon + 1);
    }
    // Reached with empty strings when neither form matched, and also for a half-empty one such as
    // "D1:".
    if (device.empty() || output.empty()) {
        throw SimError(where, fmt::format("cannot read output '{}' (use V(node), I(source) or Dname:OUTPUT)", excerpt(text)));
    }
    p.kind = Probe::Kind::DeviceOutput;
    p.element = device;
    p.output = output;
    p.label = device + ":" + output;
    return p;
}

}  // namespace hostsim
