#define LOG_TAG "TAVLIO"
#include "tavlstart.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configure.h"
#include "logger.h"
#include "utils.h"

bool ParseDaemonPid(const char* text, int& pid)
{
    if (text == nullptr) {
        return false;
    }
    const char* digits = text[0] == '-' ? text + 1 : text;
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX || end == nullptr || *end != '\0') {
        return false;
    }
    pid = static_cast<int>(value);
    return true;
}

bool CheckArgs(int argc, char** argv)
{
    if (argc != 2) {
        LOG_ERROR("param number error!");
        return false;
    }
    if (std::strcmp(argv[0], "Tavlio") != 0) {
        LOG_ERROR("command analyze error!");
        return false;
    }
    int pid = 0;
    if (!ParseDaemonPid(argv[1], pid)) {
        LOG_ERROR("param analyze error!");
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
    std::string result;
    std::string errorMessage;
    Nevra::Utils::ExecutePopenAndReturnByDbus("tavliod --exit", result, errorMessage);
}
