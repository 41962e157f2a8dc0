// Where a run keeps its devices' operating points between the DC solution
// that writes them and the analysis whose Setup reads them.
#pragma once

#include <string>

#include "engine/circuit.h"

namespace hostsim {

// The user's --op-file, or a folder of the run's own (made private in the
// temporary directory) that is removed with everything in it when the run
// ends.  Each device's file is the path, or with several devices the path
// and "." and the device's name.
class OperatingPointFile {
public:
    OperatingPointFile(const std::string& user_path, const Circuit& circuit);
    ~OperatingPointFile();
    OperatingPointFile(const OperatingPointFile&) = delete;
    OperatingPointFile& operator=(const OperatingPointFile&) = delete;

    const std::string& path() const { return path_; }
    // True when the files lie in the run's own folder: nothing else stands
    // at their paths, so a device writes its file there directly.
    bool in_own_folder() const { return !folder_.empty(); }

private:
    std::string path_;
    std::string folder_;
};

}  // namespace hostsim
