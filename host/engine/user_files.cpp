#include "engine/user_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "engine/error.h"

namespace hostsim {
namespace {

namespace fs = std::filesystem;

fs::path normalised(const std::string& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    if (!error) return canonical;
    return fs::absolute(path, error).lexically_normal();
}

// Creates `path` only if nothing stands there; the process' umask gives the
// new file its permissions, as it would any file the user's tools create.
int create_new_file(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// A name no other writer can be using: the process, a counter shared by all
// threads, and a random word for processes that share a process id (other
// machines on a network folder).
std::string unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string suffix = std::to_string(getpid());
    suffix += '.';
    suffix += std::to_string(counter++);
    suffix += '.';
    suffix += std::to_string(random() % 1000000007);
    return suffix;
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
    // A hidden name: ".op.txt.1234.0.5678" beside "op.txt".
    const fs::path folder = fs::path(target_).parent_path();
    std::string hidden(".");
    hidden += fs::path(target_).filename().string();
    hidden += '.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = (folder / (hidden + unique_suffix())).string();
        const int fd = create_new_file(candidate);
        if (fd >= 0) {
            close(fd);
            path_ = candidate;
            return;
        }
        if (errno != EEXIST) break;
    }
    error_ = std::strerror(errno);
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

// The target of a result file, refused before anything is created beside it
// unless it is missing or a regular file.
const std::string& writable_target(const std::string& target) {
    const std::string kind = non_regular_kind(target);
    if (!kind.empty()) throw SimError(fmt::format("cannot write '{}': it is {}", target, kind));
    return target;
}

OutputFile::OutputFile(const std::string& target) : target_(target), file_(writable_target(target)) {
    if (file_.path().empty()) throw SimError(fmt::format("cannot write '{}': {}", target, file_.error()));
    out_.open(file_.path(), std::ios::binary | std::ios::trunc);
    if (!out_) throw SimError(fmt::format("cannot write '{}'", target));
}

void OutputFile::commit() {
    out_.close();
    if (!out_) throw SimError(fmt::format("error while writing '{}'", target_));
    if (!file_.replace_target()) throw SimError(fmt::format("cannot write '{}': {}", target_, file_.error()));
    committed_ = true;
}

}  // namespace hostsim
