// A stand-in for the daemon's bus object, for the bus client's tests. It owns the daemon's name
// and answers its one method by the command it receives:
//   "tavliod --exit"  ends the process without a reply
//   "auth"            replies "auth failed"
//   "sleep:N"         replies "late" after N seconds (other calls are still served meanwhile)
//   "error:TEXT"      answers with a bus error whose message is TEXT
//   anything else     replies with the command itself
// It prints "ready" on standard output once the name is owned. With a file name as its argument
// it appends every command it receives to that file, one a line.
// As a new suite's daemon at a restart: with BUS_SERVICE_QUEUE=1 in its environment it waits in
// the bus's queue for the name as long as another holds it; with BUS_SERVICE_HOLD_TEARDOWN=FILE
// it answers a "--teardown" line ("" : done) only once FILE is gone, as a slow teardown; with
// BUS_SERVICE_GIVE_UP=FILE it stops waiting once FILE is there and ends with 1, as the daemon does
// when the name stays taken past its wait.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Pending {
    std::chrono::steady_clock::time_point due;
    sd_bus_message* call;
};

std::vector<Pending> g_pending;
std::vector<sd_bus_message*> g_heldTeardowns;
const char* g_record = nullptr;
const char* g_teardownGate = nullptr;

bool IsTeardown(const std::string& text)
{
    const std::string verb = " --teardown";
    return text.size() > verb.size() && text.compare(text.size() - verb.size(), verb.size(), verb) == 0;
}

int OnNameAcquired(sd_bus_message* m, void* acquired, sd_bus_error*)
{
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) >= 0 && name != nullptr && std::strcmp(name, "com.velmora.tavlio") == 0) {
        *static_cast<bool*>(acquired) = true;
    }
    return 0;
}

int OnCall(sd_bus_message* m, void*, sd_bus_error* error)
{
    const char* command = nullptr;
    int r = sd_bus_message_read(m, "s", &command);
    if (r < 0) {
        return r;
    }
    std::string text = command;
    if (g_record != nullptr) {
        if (FILE* f = std::fopen(g_record, "a")) {
            std::fprintf(f, "%s\n", command);
            std::fclose(f);
        }
    }
    if (text == "tavliod --exit") {
        std::exit(0);
    }
    if (text == "auth") {
        return sd_bus_reply_method_return(m, "s", "auth failed");
    }
    if (text.rfind("error:", 0) == 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, text.c_str() + 6);
    }
    if (g_teardownGate != nullptr && IsTeardown(text)) {
        g_heldTeardowns.push_back(sd_bus_message_ref(m));
        return 1;
    }
    if (text.rfind("sleep:", 0) == 0) {
        g_pending.push_back({std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(text.c_str() + 6)),
                             sd_bus_message_ref(m)});
        return 1;
    }
    return sd_bus_reply_method_return(m, "s", text.c_str());
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("tavliod", "s", "s", OnCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        g_record = argv[1];
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        std::fprintf(stderr, "cannot open the system bus\n");
        return 1;
    }
    if (sd_bus_add_object_vtable(bus, nullptr, "/com/velmora/tavlio", "com.velmora.tavlio", kVtable, nullptr) < 0) {
        return 1;
    }
    g_teardownGate = std::getenv("BUS_SERVICE_HOLD_TEARDOWN");
    const char* queue = std::getenv("BUS_SERVICE_QUEUE");
    int r = -1;
    if (queue != nullptr && std::strcmp(queue, "1") == 0) {
        bool acquired = false;
        r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameAcquired", OnNameAcquired, &acquired);
        if (r >= 0) {
            r = sd_bus_request_name(bus, "com.velmora.tavlio", SD_BUS_NAME_QUEUE);
        }
        const char* giveUp = std::getenv("BUS_SERVICE_GIVE_UP");
        while (r >= 0 && !acquired) {
            if (giveUp != nullptr && ::access(giveUp, F_OK) == 0) {
                std::fprintf(stderr, "cannot own the name: it stays taken\n");
                sd_bus_flush_close_unref(bus);
                return 1;
            }
            r = sd_bus_process(bus, nullptr);
            if (r == 0) {
                r = sd_bus_wait(bus, giveUp != nullptr ? 50000 : UINT64_MAX);
            }
        }
    }
    // A previous instance may still be leaving the name behind.
    for (int i = 0; i < 100 && r < 0; ++i) {
        r = sd_bus_request_name(bus, "com.velmora.tavlio", 0);
        if (r < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (r < 0) {
        std::fprintf(stderr, "cannot own the name: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return 1;
        }
        auto now = std::chrono::steady_clock::now();
        for (auto it = g_pending.begin(); it != g_pending.end();) {
            if (it->due <= now) {
                sd_bus_reply_method_return(it->call, "s", "late");
                sd_bus_message_unref(it->call);
                it = g_pending.erase(it);
            } else {
                ++it;
            }
        }
        if (!g_heldTeardowns.empty() && ::access(g_teardownGate, F_OK) != 0) {
            for (sd_bus_message* call : g_heldTeardowns) {
                sd_bus_reply_method_return(call, "s", "");
                sd_bus_message_unref(call);
            }
            g_heldTeardowns.clear();
        }
        if (r == 0) {
            sd_bus_wait(bus, 100000);
        }
    }
}
