/*
 * Creates threads behind a try block, so that a refused start becomes a logged error and a false
 * return instead of an exception, with a hook that can force the refusal.
 */
#include "threadstart.h"

#include <mutex>
#include <system_error>

#define LOG_TAG "PIVORA_TCPMNGR"
#include "logger.h"

namespace Nevra {

namespace {
std::mutex g_faultMutex;
std::function<bool(const char*)> g_fault;

bool Faulted(const char* what)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    // Runs the hook with g_faultMutex held, so the hook must not start a thread through
    // StartThread itself.
    return g_fault && g_fault(what);
}
}  // namespace

bool StartThread(std::thread& out, const char* what, std::function<void()> body)
{
    try {
        if (Faulted(what)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        out = std::thread(std::move(body));
        return true;
    } catch (const std::system_error& e) {
        LOG_ERROR("cannot start the %s thread: %s", what, e.what());
        return false;
    }
}

void SetThreadStartFault(std::function<bool(const char* what)> fault)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_fault = std::move(fault);
}

}  // namespace Nevra
