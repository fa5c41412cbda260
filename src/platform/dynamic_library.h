#pragma once
// A shared library opened at run time (dlopen) and its entry points looked up by name:
// the program opens libcurl and libcrypto only when a lookup or a digest first needs
// them, so a run that needs neither never maps them.
//
// Thread safety: open and bind from one thread (a call_once); the bound entry points may
// then be called from any thread. The library is never closed, so they stay valid until
// the process ends.

#include <string>

namespace korvane::platform {

class DynamicLibrary {
public:
    explicit DynamicLibrary(const std::string& soname);

    bool loaded() const { return handle_ != nullptr; }
    // The loader's reason when the library could not be opened.
    const std::string& load_error() const { return load_error_; }

    // Sets `slot` to the entry point `name`; false (slot untouched) when it is missing.
    template <typename Function>
    bool bind(const char* name, Function& slot) const {
        void* address = symbol(name);
        if (address == nullptr) return false;
        slot = reinterpret_cast<Function>(address);
        return true;
    }

private:
    void* symbol(const char* name) const;

    void* handle_ = nullptr;
    std::string load_error_;
};

}  // namespace korvane::platform
