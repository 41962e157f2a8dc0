// A device instance driven through the plug-in's exports with a hand-set
// solution: the model tests set the network variables, evaluate once and read
// back the entries, right-hand side and outputs the model wrote.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/parameters.h"
#include "core/instance_state.h"
#include "support/plugin_host.h"

namespace test {

using Overrides = std::vector<std::pair<const char*, const char*>>;

// The parameter list a host builds: the schema's default text for every
// parameter the overrides do not give.
inline std::string parameter_list(Overrides overrides) {
    std::map<std::string, std::string> given;
    for (const auto& [name, value] : overrides) given[name] = value;
    std::string list;
    for (const diode::ParameterInfo& p : diode::kParameters) {
        if (!list.empty()) list += ',';
        auto it = given.find(p.name);
        list += it != given.end() ? it->second : p.default_text;
    }
    return list;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { PluginHost::get().reset_records(); }

    void TearDown() override { finish(); }

    // Init and Setup of a new instance of the family; the previous one is
    // released first, which frees the names it imports.
    Instance& start(Family family, Overrides overrides = {}) {
        finish();
        device_ = std::make_unique<Instance>(family);
        prepare(*device_, parameter_list(overrides).c_str());
        return *device_;
    }

    void set_solution(std::initializer_list<std::pair<int, double>> values) {
        for (const auto& [variable, value] : values) device_->set_solution(variable, value);
    }

    void evaluate(double t = 0.0, double h = 0.0, double a = 0.0) {
        ASSERT_EQ(device_->evaluate(t, h, a), 0);
        ASSERT_TRUE(device_->all_unlocked()) << device_->lock_report();
    }

    diode::InstanceState state() const { return device_->state<diode::InstanceState>(); }
    Instance& device() { return *device_; }

private:
    void finish() {
        if (device_) {
            EXPECT_EQ(device_->release(), 0);
            EXPECT_TRUE(device_->all_unlocked()) << device_->lock_report();
        }
    }

    std::unique_ptr<Instance> device_;
};

}  // namespace test
