// .lib FILE SECTION: the lines of one section of a library file, read in
// place as .include reads a whole file and within the same limits.
#include <fmt/format.h>

#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {

// Scans from the right, because only the last word is the section and a file name may hold blanks:
// " my models.lib TT " gives "my models.lib" and "TT". Blank text gives two empty strings.
std::pair<std::string, std::string> library_reference(const std::string& rest) {
    std::size_t end = rest.size();
    while (end > 0 && is_space(rest[end - 1])) --end;
    std::size_t word = end;
    while (word > 0 && !is_space(rest[word - 1])) --word;
    std::size_t file_end = word;
    while (file_end > 0 && is_space(rest[file_end - 1])) --file_end;
    std::size_t file_begin = 0;
    while (file_begin < file_end && is_space(rest[file_begin])) ++file_begin;
    return {rest.substr(file_begin, file_end - file_begin), rest.substr(word, end - word)};
}

SectionFilter::SectionFilter(const std::string& section) : section_(to_upper(section)), found_(section.empty()) {}

// The answer depends on the lines before, through inside_, so the lines of a file must be passed
// once each and in order.
bool SectionFilter::keeps(const std::string& head, const std::string& text) {
    if (section_.empty()) return true;
    if (head == ".ENDL") {
        inside_ = false;
        return false;
    }
    if (head == ".LIB") {
        // Cutting head.size() characters relies on the text starting with the directive itself,
        // with no blanks before it.
        const auto [file, name] = library_reference(text.substr(head.size()));
        // One word is a section's heading. Two are a reference to another file, which falls
        // through and is kept only inside the wanted section.
        if (file.empty()) {
            // The heading of another section also ends the wanted one, even without an .endl
            // between them.
            inside_ = to_upper(name) == section_;
            found_ = found_ || inside_;
            return false;
        }
    }
    return inside_;
}

void Reader::library(const std::string& rest, const std::string& file, const SourceLocation& where) {
    const auto [name, section] = library_reference(rest);
    // A single word leaves the name empty, so ".lib TT" stops here.
    if (name.empty() || section.empty()) {
        throw SimError(where, ".lib needs: FILE SECTION (a section of its own, .lib SECTION ... .endl, stands in a "
                              "library file)");
    }
    read_included(file_name(name, where, ".lib"), file, where, ".lib", section);
}

}  // namespace hostsim::netlist_reading
