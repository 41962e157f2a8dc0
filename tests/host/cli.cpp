/*
 * Runs the hostsim executable through the shell and gathers its exit status and printed text, with
 * a scratch folder for each test. Both hostsim and hostsim_streams build a command line for
 * run_command, which owns the pipe; run_and_read also expects status 0 and then reads the file the
 * run wrote. Arguments reach the shell unquoted, so the caller quotes what the shell would split
 * or expand.
 */
#include "cli.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace hostsim::test {

namespace fs = std::filesystem;

Result run_command(const std::string& command) {
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) r.output += buffer;
    const int status = pclose(pipe);
    // A child ended by a signal has no exit status and reports -1, as a failed popen does.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result hostsim(const std::string& arguments, const std::string& environment) {
    return run_command(environment + " " + HOSTSIM_EXECUTABLE + " " + arguments + " 2>&1");
}

Streams hostsim_streams(const std::string& arguments) {
    // The process id keeps test processes that run side by side from sharing this file.
    const fs::path err = fs::temp_directory_path() / ("hostsim-stderr-" + std::to_string(getpid()));
    const Result r = run_command(std::string(HOSTSIM_EXECUTABLE) + " " + arguments + " 2>" + err.string());
    std::ifstream in(err);
    Streams s{r.status, r.output, std::string(std::istreambuf_iterator<char>(in), {})};
    fs::remove(err);
    return s;
}

std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

RunAndFile run_and_read(const std::string& arguments, const fs::path& written) {
    const Result r = hostsim(arguments);
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(written, std::ios::binary);
    return {r.output, std::string(std::istreambuf_iterator<char>(in), {})};
}

void Cli::SetUp() {
    dir_ = fs::temp_directory_path() / ("hostsim-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
}

void Cli::TearDown() { fs::remove_all(dir_); }

}  // namespace hostsim::test
