#pragma once
// A value built in place and never destroyed: for a process-wide object that a thread may
// still be using while the process ends, when a destructor run at exit would pull it out
// from under that thread. Its storage is the holder's own (no heap), its own destructor is
// trivial (nothing is registered with atexit), and it cannot be copied or moved.
//
// Thread safety: that of T; as a function-local static it is built once, on first use.

#include <new>
#include <type_traits>
#include <utility>

namespace korvane {

template <typename T>
class NoDestructor {
    // A plain static of such a type already needs no destructor at exit.
    static_assert(!std::is_trivially_destructible_v<T>, "use a plain static instead");

public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    // The T is left alive on purpose.
    ~NoDestructor() = default;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace korvane
