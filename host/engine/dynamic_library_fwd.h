// Forward declaration of the loader, so that engine headers need not pull in
// <dlfcn.h>.
#pragma once

namespace diode {
class DynamicLibrary;
}
