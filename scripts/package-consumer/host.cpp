// A host built against an installed diode_udm package: it includes the
// installed headers, links the installed libwinmem and loads the installed
// plug-in from the path the package names.  Exit 0 when every answer is the
// one the plug-in gives.
#include <cstdio>
#include <cstring>

#include "diode_udm.h"
#include "plugin_loader.h"
#include "winmem.h"

namespace {
int32_t on_message(int32_t, const char*) { return 0; }
int32_t on_service(int32_t, void*, void*, void*) { return 1; }

int fail(const char* what) {
    std::fprintf(stderr, "package host: %s\n", what);
    return 1;
}
}  // namespace

int main() {
    const char* path = PLUGIN_PATH;
    diode::DynamicLibrary plugin(path);
    if (!plugin.is_open()) return fail(plugin.error().c_str());
    auto version = plugin.symbol<GetVersionNumberFn>("GetVersionNumber");
    auto list = plugin.symbol<ListNodeInfoFn>("ListNodeInfo");
    auto init = plugin.symbol<UDMInitFn>("UDMInit");
    if (version == nullptr || list == nullptr || init == nullptr) return fail("an export is missing");
    if (version() != 2) return fail("GetVersionNumber is not 2");

    // ListNodeInfo answers in one record that the next call overwrites.
    const NodeInfoRecord* first = list(0);
    if (first == nullptr || std::strcmp(first->name, "I") != 0 || first->kind != NODE_KIND_OUTPUT)
        return fail("schema item 0 is not the output I");
    const NodeInfoRecord* anode = list(59);
    if (anode == nullptr || std::strcmp(anode->name, "ANODE") != 0 || anode->kind != NODE_KIND_PIN)
        return fail("schema item 59 is not the pin ANODE");

    PluginInfo info{};
    if (init(on_message, on_service, &info) != 0) return fail("UDMInit did not return 0");
    if (info.state_size != UDM_STATE_SIZE) return fail("UDMInit reports another state size");

    // A state block from libwinmem, as the host hands it to the plug-in.
    HGLOBAL block = GlobalAlloc(GHND, info.state_size);
    if (block == nullptr || GlobalSize(block) != info.state_size) return fail("GlobalAlloc");
    if (GlobalLock(block) == nullptr || GlobalUnlock(block) != 0 || (GlobalFlags(block) & GMEM_LOCKCOUNT) != 0)
        return fail("the lock count of the block");
    GlobalFree(block);

    std::printf("package host: %s, interface version %d, state block %u bytes\n", path, version(),
                static_cast<unsigned>(info.state_size));
    return 0;
}
