#ifndef NEVRA_COMMON_SINGLETON_H
#define NEVRA_COMMON_SINGLETON_H

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

// Process-wide single instances.
//
// The storage of both templates lives in inline (vague-linkage) statics with default visibility,
// so a program and a shared library that both instantiate the template for the same class bind
// to one symbol and therefore reach one object.

// Lazily created heap instance, deleted by an exit handler.
template <typename T>
class Singleton {
public:
    // The instance, created on first use; null when it cannot be allocated (the next call retries).
    static T* GetInstance()
    {
        T* ins = sm_ins.load(std::memory_order_acquire);
        if (ins != nullptr) {
            return ins;
        }
        std::lock_guard<std::mutex> lock(sm_mutex);
        ins = sm_ins.load(std::memory_order_relaxed);
        if (ins != nullptr) {
            return ins;
        }
        try {
            ins = new T();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        sm_ins.store(ins, std::memory_order_release);
        // Registered for every instance made, also for one made again while the process exits
        // (a destructor that logs after the logger went): Destroy is harmless when nothing is left.
        std::atexit(Destroy);
        return ins;
    }

    static void Destroy()
    {
        T* ins = sm_ins.exchange(nullptr, std::memory_order_acq_rel);
        delete ins;
    }

    // True while an instance exists (for checks that must not create one).
    static bool Exists() { return sm_ins.load(std::memory_order_acquire) != nullptr; }

private:
    static inline std::atomic<T*> sm_ins{nullptr};
    static inline std::mutex sm_mutex;
};

// Function-local static instance, built on first use (guarded by the language) and destroyed at exit.
template <typename T>
class SingletonNew {
public:
    static T& GetInstance()
    {
        static T instance;
        return instance;
    }
};

#endif
