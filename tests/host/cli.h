// Running the hostsim executable in the tests: its exit status and what it
// printed, and a folder of the test's own for its files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace hostsim::test {

struct Result {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// The exit status and standard output of a shell command.
Result run_command(const std::string& command);

// Runs hostsim with the arguments (a shell command line) after `environment`.
Result hostsim(const std::string& arguments, const std::string& environment = "");

struct Streams {
    int status = -1;
    std::string out, err;
};

// Runs hostsim with standard output and standard error apart.
Streams hostsim_streams(const std::string& arguments);

std::string first_line(const std::filesystem::path& p);

// What a run of hostsim with `arguments` printed, and the bytes it left in
// `written`; the run must succeed.
struct RunAndFile {
    std::string output, file;
};
RunAndFile run_and_read(const std::string& arguments, const std::filesystem::path& written);

class Cli : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir_;
    const std::string data_ = HOSTSIM_DATA_DIR;
};

}  // namespace hostsim::test
