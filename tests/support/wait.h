#pragma once
// Waiting for something asynchronous by polling against a deadline, never a fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace korvane::testing {

inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace korvane::testing
