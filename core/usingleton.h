#pragma once

// Keeps the one live instance of a class in a static pointer. The derived class's constructor
// registers itself, its destructor clears the pointer:
//
//     class Foo : public QObject, public uSingleton<Foo> { ... };
//     Foo::Foo() : uSingleton<Foo>(this) {}
//
// The pointer is atomic so that threads started after construction see the instance.

#include <atomic>

template<typename T> class uSingleton
{
public:
    // The live instance, or nullptr before construction and after destruction.
    static T *instance() { return s_instance.load(std::memory_order_acquire); }

protected:
    explicit uSingleton(T *self) { s_instance.store(self, std::memory_order_release); }
    ~uSingleton()
    {
        // Only clear the pointer when it still names this object (a newer instance may have
        // replaced it, e.g. in tests that create several in turn).
        T *self = static_cast<T *>(this);
        s_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

    uSingleton(const uSingleton &) = delete;
    uSingleton &operator=(const uSingleton &) = delete;

private:
    static inline std::atomic<T *> s_instance{nullptr};
};
