// Files that hostsim writes in the user's folders: which paths name the same
// file, what may be replaced, and a replacement written beside its target.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "engine/netlist.h"

namespace hostsim {

// Whether two paths name one file: by identity when both exist, else by
// their absolute, normalised paths (an output not yet written).
bool same_file(const std::string& a, const std::string& b);

// True when `path` names the same file as one of `files`.
bool is_one_of(const std::string& path, const std::vector<std::string>& files);

// Which of the files the netlist was read from `path` names: "the netlist",
// "an included file", or empty for none.
std::string netlist_file_at(const std::string& path, const Netlist& netlist);

// What stands at `path` when it is neither missing nor a regular file
// ("a directory", "a symbolic link", ...); empty when a file may be written
// there.  A symbolic link is not followed.
std::string non_regular_kind(const std::string& path);

// A new, empty file with a unique name in the folder of `target`, for a
// writer that must not open the target itself.  replace_target() renames it
// over the target, so nothing else that stands at the target (another hard
// link to an old file, say) is written; until then the target is untouched,
// and a file that never replaced it is removed.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The new file; empty when it could not be created (see error()).
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // False with error() set when the rename fails.
    bool replace_target();

private:
    std::string target_;
    std::string path_;
    std::string error_;
};

// A result file that hostsim writes: refused (SimError) unless `target` is
// missing or a regular file; the text goes to a ReplacementFile beside it,
// which commit() renames over the target, so that nobody sees a half-written
// file there.  Uncommitted, the new file is removed and the target untouched.
class OutputFile {
public:
    explicit OutputFile(const std::string& target);
    std::ostream& stream() { return out_; }
    // The file being written, for a writer of its own (gnuplot's picture).
    const std::string& temporary_path() const { return file_.path(); }
    // Closes and renames; throws SimError when anything was not written.
    void commit();
    bool committed() const { return committed_; }

private:
    std::string target_;
    ReplacementFile file_;
    std::ofstream out_;
    bool committed_ = false;
};

}  // namespace hostsim
