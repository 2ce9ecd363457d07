#define LOG_TAG "TAVLIO"
#include "tavlstart.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "configure.h"
#include "logger.h"
#include "startcheck.h"
#include "utils.h"

bool CheckArgs(int argc, char** argv)
{
    if (argc != 2) {
        LOG_ERROR("param number error!");
        StartCheck::Tell("Tavlio", "expected one argument, the daemon's process id (tavlio-launcher starts "
                                   "the program)");
        return false;
    }
    if (std::strcmp(argv[0], "Tavlio") != 0) {
        LOG_ERROR("command analyze error!");
        StartCheck::Tell("Tavlio", std::string("must be started by the name \"Tavlio\", not \"") + argv[0] +
                                       "\" (tavlio-launcher starts it so)");
        return false;
    }
    int pid = 0;
    if (!StartCheck::ReadPid(argv[1], pid)) {
        LOG_ERROR("param analyze error!");
        StartCheck::Tell("Tavlio", std::string("\"") + argv[1] + "\" is not a process id (a whole number from 1 to " +
                                       std::to_string(StartCheck::MaxPid()) + ")");
        return false;
    }
    Configure* config = Singleton<Configure>::GetInstance();
    if (config != nullptr) {
        config->SetDaemonPid(pid);
    }
    Nevra::Utils::SetDbusServerPid(pid);
    return true;
}

void StopTavlid()
{
    // The daemon ends on this command without a reply: the call is sent as one that expects
    // none, so that its end is not taken for a failed call. It still goes only to our daemon.
    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    int ret = Nevra::Utils::DBusProcessInit(&bus, &message, "tavliod --exit");
    if (ret >= 0) {
        ret = sd_bus_message_set_expect_reply(message, 0);
    }
    if (ret >= 0) {
        ret = sd_bus_send(bus, message, nullptr);
    }
    if (ret < 0) {
        LOG_WARN("cannot tell tavliod to exit: %s", std::strerror(-ret));
    }
    sd_bus_message_unref(message);
    if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
    }
}
