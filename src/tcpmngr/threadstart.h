#ifndef NEVRA_THREADSTART_H
#define NEVRA_THREADSTART_H

#include <functional>
#include <thread>

namespace Nevra {

// Starts a thread running body into out. When the system cannot make another thread (process or
// user limits, memory), logs an error naming what was to run and returns false: the caller ends
// that one connection or operation and the program goes on.
bool StartThread(std::thread& out, const char* what, std::function<void()> body);

// For tests: while set, a start for which fault(what) is true fails as if the system refused it.
void SetThreadStartFault(std::function<bool(const char* what)> fault);

}  // namespace Nevra

#endif  // NEVRA_THREADSTART_H
