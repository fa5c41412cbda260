#pragma once
// File helpers on raw POSIX calls, shared by the settings, the detection engine and the
// quarantine; include this header for all of them.
//
// Paths stay byte strings from end to end (Linux file names are bytes); nothing here
// assumes UTF-8. Every descriptor is opened close-on-exec, so the programs that we start
// inherit none of them. Failures come back as "{path}: {system text}" so that a caller
// can print them as they stand.
//
// Thread safety: every function is safe to call from any thread; none keeps state.

#include "utils/fs_atomic.h"
#include "utils/fs_copy.h"
#include "utils/fs_error.h"
#include "utils/fs_io.h"
#include "utils/fs_path.h"
