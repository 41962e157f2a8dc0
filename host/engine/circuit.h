// The circuit built from a netlist: its nodes, the device instances and the
// checks that need no analysis.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/netlist.h"
#include "engine/plugin.h"

namespace hostsim {

class ThreadPool;

struct Device {
    const Element* element = nullptr;
    int anode = -1;    // node index, -1 for ground
    int cathode = -1;
    std::string parameter_list;  // every parameter in schema order
    std::unique_ptr<PluginInstance> instance;
};

// "V(node)" in any case: the node name in lower case, else empty.
std::string voltage_name(const std::string& text);

// Topology and checks that need no analysis: node names, element nodes,
// device parameters against the plug-in's schema, DC paths to ground and the
// probes of the output requests.
class Circuit {
public:
    // `plugin` may be null when the netlist has no device line.
    Circuit(const Netlist& netlist, const PluginLibrary* plugin);

    const Netlist& netlist() const { return netlist_; }
    const Options& options() const { return netlist_.options; }
    const PluginLibrary* plugin() const { return plugin_; }
    int node_count() const { return static_cast<int>(node_names_.size()); }
    const std::string& node_name(int i) const { return node_names_[static_cast<std::size_t>(i)]; }
    // -1 for ground, -2 when there is no such node.
    int find_node(const std::string& lower_name) const;
    // Node indices of element k (two of them).
    const std::vector<int>& nodes_of(std::size_t element) const { return element_nodes_[element]; }
    // Index of the element with this upper-case name, -1 when none.
    int find_element(const std::string& upper_name) const;
    std::vector<Device>& devices() { return devices_; }
    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    // Throws at the probe's line when it names no node, source or device.
    void check_probe(const Probe& probe) const;
    // The threads that evaluate the devices in the Newton iterations of this
    // circuit's analyses; null: the calling thread alone.
    ThreadPool* device_threads() const { return device_threads_; }
    void set_device_threads(ThreadPool* pool) { device_threads_ = pool; }

private:
    int checked_slot(const PluginLibrary& plugin, const std::string& owner, const DeviceParameter& p,
                     const SourceLocation& where) const;
    void check_dc_paths();
    const Netlist& netlist_;
    const PluginLibrary* plugin_;
    std::vector<std::string> node_names_;
    // Node and element indices by name, so that a name is found at once
    // among hundreds of thousands.
    std::unordered_map<std::string, int> node_index_;
    std::unordered_map<std::string, int> element_index_;
    std::vector<std::vector<int>> element_nodes_;
    std::vector<Device> devices_;
    std::vector<std::string> warnings_;
    ThreadPool* device_threads_ = nullptr;
};

}  // namespace hostsim
