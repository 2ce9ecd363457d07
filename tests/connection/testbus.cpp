/*
 * Serves one sd-bus method from a background thread while the test thread steers and inspects it.
 * Start launches Loop and waits until the name is owned or setup has failed; Loop then dispatches
 * calls to HandleTavliod, which reaches the object's members through a BusCallContext. A mutex
 * guards the reply, handler and command list, and atomic flags carry readiness, failure and
 * quitting between the threads.
 */
#include "testbus.h"

#include <chrono>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "utils.h"


struct BusCallContext {
    std::mutex* mutex;
    std::string* reply;
    std::vector<std::string>* commands;
    std::function<std::string(const std::string&)>* handler;
};

static int HandleTavliod(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    (void)error;
    auto* ctx = static_cast<BusCallContext*>(userdata);
    const char* command = nullptr;
    int r = sd_bus_message_read(m, "s", &command);
    if (r < 0) {
        return r;
    }
    std::string reply;
    std::function<std::string(const std::string&)> handler;
    {
        // The handler is copied under the lock but run after its release, so it may itself call
        // SetReply or Commands without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(*ctx->mutex);
        ctx->commands->push_back(command != nullptr ? command : "");
        reply = *ctx->reply;
        handler = *ctx->handler;
    }
    if (handler) {
        reply = handler(command != nullptr ? command : "");
    }
    return sd_bus_reply_method_return(m, "s", reply.c_str());
}

static const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("tavliod", "s", "s", HandleTavliod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

bool TestBusService::Start()
{
    Nevra::Utils::SetDbusServerPid(static_cast<int>(getpid()));
    mThread = std::thread(&TestBusService::Loop, this);
    while (!mReady && !mFailed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mReady;
}

void TestBusService::Stop()
{
    mQuit = true;
    // Lets Stop do nothing when no thread was started or when the destructor follows an explicit
    // Stop.
    if (mThread.joinable()) {
        mThread.join();
    }
}

void TestBusService::SetReply(const std::string& reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReply = reply;
}

void TestBusService::SetHandler(std::function<std::string(const std::string&)> handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

std::vector<std::string> TestBusService::Commands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommands;
}

void TestBusService::Loop()
{
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    BusCallContext ctx{&mMutex, &mReply, &mCommands, &mHandler};
    // The method is registered before the name is requested, so a client that finds the name also
    // finds the method.
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/com/velmora/tavlio", "com.velmora.tavlio", kVtable, &ctx) < 0 ||
        sd_bus_request_name(bus, "com.velmora.tavlio", 0) < 0) {
        mFailed = true;
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        return;
    }
    mReady = true;
    // Pending work is drained before each wait; the wait lasts at most 100,000 microseconds, so an
    // idle loop notices mQuit within about 0.1 s.
    while (!mQuit) {
        int r = sd_bus_process(bus, nullptr);
        if (r > 0) {
            continue;
        }
        if (r < 0) {
            break;
        }
        (void)sd_bus_wait(bus, 100 * 1000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}
