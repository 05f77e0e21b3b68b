#pragma once

#include <new>
#include <utility>

namespace platform {

// Holds a process-wide object that is built on first use and never destroyed,
// so background threads still running while the process exits never reach a
// destroyed object. Place it in a function-local static: the language then
// serialises the first construction.
template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
