#pragma once
// The walk of a folder tree that a scan makes: each directory's regular files first, in
// listing order, then its sub-directories, depth first. Symbolic links are never entered
// nor handed on, and neither are special files.
//
// Each directory is opened through its parent's descriptor without following a link, so
// a directory renamed or swapped for a link by someone else while the walk runs can only
// be skipped, never make the walk wander outside the tree. The pending directories are
// kept on a stack of our own, so a very deep tree cannot exhaust the thread's stack.
//
// Thread safety: a walk shares nothing; several may run at once.

#include <functional>
#include <string>

namespace korvane::scanner {

struct WalkVisitor {
    // A regular file; false ends the walk.
    std::function<bool(const std::string& path)> on_file;
    // A directory that could not be opened or listed, and a name of a listed directory
    // that could not be examined (a vanished name is not reported).
    std::function<void(const std::string& path, int errnum)> on_directory_error;
    std::function<void(const std::string& path, int errnum)> on_file_error;
    // Asked before each directory; true ends the walk.
    std::function<bool()> should_stop;
};

// Walks `root` (a directory; links in its own path are followed). Gives false when the
// walk was ended early by the visitor.
bool walk_folder(const std::string& root, const WalkVisitor& visitor);

}  // namespace korvane::scanner
