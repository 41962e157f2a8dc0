#include "engine/user_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace hostsim {
namespace {

namespace fs = std::filesystem;

fs::path normalised(const std::string& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    if (!error) return canonical;
    return fs::absolute(path, error).lexically_normal();
}

// The permissions a newly created file gets from the process' umask.
mode_t default_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    return normalised(a) == normalised(b);
}

bool is_one_of(const std::string& path, const std::vector<std::string>& files) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return same_file(path, f); });
}

std::string netlist_file_at(const std::string& path, const Netlist& netlist) {
    if (same_file(path, netlist.file)) return "the netlist";
    if (is_one_of(path, netlist.included_files)) return "an included file";
    return {};
}

std::string non_regular_kind(const std::string& path) {
    std::error_code error;
    switch (fs::symlink_status(path, error).type()) {
        case fs::file_type::not_found:
        case fs::file_type::regular: return {};
        case fs::file_type::directory: return "a directory";
        case fs::file_type::symlink: return "a symbolic link";
        case fs::file_type::character: return "a character device";
        case fs::file_type::block: return "a block device";
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        default: return "not a regular file";
    }
}

ReplacementFile::ReplacementFile(std::string target) : target_(std::move(target)) {
    // A hidden name: ".op.txt.ab12Cd" beside "op.txt".
    fs::path hidden(".");
    hidden += fs::path(target_).filename();
    hidden += ".XXXXXX";
    std::string pattern = (fs::path(target_).parent_path() / hidden).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    // mkstemp leaves the file to its owner alone; the replacement gets the
    // permissions of any new file.
    fchmod(fd, default_file_mode());
    close(fd);
    path_ = pattern;
}

ReplacementFile::~ReplacementFile() {
    if (!path_.empty()) std::remove(path_.c_str());
}

bool ReplacementFile::replace_target() {
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    path_.clear();
    return true;
}

}  // namespace hostsim
