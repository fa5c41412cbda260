#pragma once
// Where this program lies, and whether it runs from its build tree or installed.

#include <optional>
#include <string>

namespace korvane::self {

// The absolute path of the running executable (/proc/self/exe).
std::string executable_path();

// The directory that holds the running executable.
std::string executable_dir();

// For a run from the build tree: the source tree's top, read from the
// "korvane-source-root" file that the build writes beside the executables.
// Nothing for the installed program.
std::optional<std::string> source_root();

// The desktop helper (window, tray): beside this executable first (build tree), then
// "../libexec/korvane/korvane-gui" relative to it (installed, relocatable). Nothing
// when neither exists.
std::optional<std::string> find_gui_helper();

}  // namespace korvane::self
