// Shared pieces of the plug-in tests: a fixture that gives every test a clean
// host and checks the lock counts after every call, and small helpers for
// blocks, lists and temporary files.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/instance_state.h"
#include "support/plugin_host.h"

namespace plugin_test {

using State = diode::InstanceState;
using test::Family;
using test::Instance;
using test::prepare;

inline constexpr Family kFamilies[] = {Family::Transient, Family::Dc, Family::Ac};

inline const char* family_name(Family family) {
    switch (family) {
        case Family::Transient:
            return "Transient";
        case Family::Dc:
            return "Dc";
        case Family::Ac:
            break;
    }
    return "Ac";
}

// Every test starts with empty records and the host's own callbacks, and
// every call made through an Instance is followed by a check that all of the
// instance's blocks are unlocked again.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host().install_callbacks();
        host().reset_records();
        host().check_locks_after_calls = true;
    }
    void TearDown() override {
        host().install_callbacks();
        host().reset_records();
    }
    static test::PluginHost& host() { return test::PluginHost::get(); }
};

// The bytes of a block, read with a lock of its own.
inline std::vector<unsigned char> block_bytes(HGLOBAL block) {
    const std::size_t size = GlobalSize(block);
    std::vector<unsigned char> bytes(size);
    if (size == 0) return bytes;
    const void* data = GlobalLock(block);
    if (data != nullptr) {
        std::memcpy(bytes.data(), data, size);
        GlobalUnlock(block);
    }
    return bytes;
}

inline void fill_block(HGLOBAL block, unsigned char seed) {
    const std::size_t size = GlobalSize(block);
    auto* data = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(data, nullptr);
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<unsigned char>(seed + 37 * k);
    GlobalUnlock(block);
}


// The parameter list of the schema's default texts: every value in range.
inline std::vector<std::string> default_items() {
    return {"1",   "0",   "0",  "23.0", "23.0", "1.1", "1e6", "1e4", "1e3", "1m",  "1.35", "1e-14",
            "1m",  "30p", "0.6", "0.5", "0.5",  "10n", "2",   "1n",  "1e3", "0.95", "0.1",  "5",
            "1m",  "1u",  "10m", "1",   "0.1",  "10m", "10",  "5.7e-12", "10", "0"};
}

inline std::string join(const std::vector<std::string>& items) {
    std::string list;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k != 0) list += ',';
        list += items[k];
    }
    return list;
}

// A name in the temporary directory that no other test process uses at the
// same time (the presets' test runs may overlap).
inline std::filesystem::path temp_path(const std::string& name) {
    static const std::string run = std::to_string(std::random_device{}());
    return std::filesystem::temp_directory_path() / ("diode_plugin_test_" + run + "_" + name);
}

// A file in the temporary directory, removed before and after the test.
class TempFile {
public:
    explicit TempFile(const std::string& name) : path_(temp_path(name)) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string path() const { return path_.string(); }
    bool exists() const { return std::filesystem::exists(path_); }

    void write(const std::string& content) const {
        std::ofstream file(path_, std::ios::binary);
        file << content;
    }
    std::string read() const {
        std::ifstream file(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

}  // namespace plugin_test
