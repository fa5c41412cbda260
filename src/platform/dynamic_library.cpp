/*
 * Opens the library with all symbols resolved at once and kept local, storing the loader's message
 * on failure.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace korvane::platform {

DynamicLibrary::DynamicLibrary(const std::string& soname)
    : handle_(::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        load_error_ = why ? why : "raison inconnue";
    }
}

void* DynamicLibrary::symbol(const char* name) const {
    // An unopened library yields nullptr, which bind reports as a missing entry point.
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace korvane::platform
