#pragma once
// The EICAR test file and the two content signatures, put together at run time: no file of
// the tree holds any of them whole, so that no scanner (ours included) takes a test source
// or a test program for a threat.

#include <string>

namespace korvane::testing {

inline std::string long_signature() {
    return std::string("EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!";
}
inline std::string short_signature() { return std::string("X5O!P%@A") + "P[4"; }

inline std::string eicar_test_file() {
    return short_signature() + "\\PZX54(P^)7CC)7}$" + long_signature() + "$H+H*";
}

}  // namespace korvane::testing
