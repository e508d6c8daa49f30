// What a program keeps in globals on the device lives in per-process state, made
// when first used in the running process and destroyed when the process ends, so
// that a reboot or a second device starts fresh.
#pragma once
#include <memory>
#include <typeindex>

namespace sim {
void* processStateSlot(std::type_index key, void* (*make)(), void (*destroy)(void*));
void* threadStateSlot(std::type_index key, void* (*make)(), void (*destroy)(void*));
}

template <class T>
T& ProcessState() {
  return *static_cast<T*>(sim::processStateSlot(
      typeid(T), [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); }));
}

// What a program keeps in thread-local variables: made when first used on the
// calling thread, destroyed when that thread ends. Simulated threads share host
// threads, so a C++ thread_local would be shared by all of them.
template <class T>
T& ThreadState() {
  return *static_cast<T*>(sim::threadStateSlot(
      typeid(T), [] { return static_cast<void*>(new T()); }, [](void* p) { delete static_cast<T*>(p); }));
}
