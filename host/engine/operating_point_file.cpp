#include "engine/operating_point_file.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "engine/error.h"

namespace hostsim {

OperatingPointFile::OperatingPointFile(const std::string& user_path, const Circuit& circuit) {
    if (!user_path.empty()) {
        path_ = user_path;
        return;
    }
    if (circuit.devices().empty()) return;  // nobody writes or reads it
    // A new folder that only this user may enter: files created in it need
    // none of the care a shared folder asks for (no replacement beside the
    // target, no rename), which on a bank of devices is most of the cost.
    const std::string pattern = (std::filesystem::temp_directory_path() / "hostsim-op-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw SimError("cannot create a temporary folder for the operating points");
    folder_ = buffer.data();
    path_ = folder_ + "/op";
}

OperatingPointFile::~OperatingPointFile() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace hostsim
