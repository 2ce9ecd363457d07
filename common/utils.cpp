#define LOG_TAG "UTILS"
#include "utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "logger.h"
#include "voltc.h"

namespace Nevra {

namespace {

constexpr const char* DBUS_NAME = "com.velmora.tavlio";
constexpr const char* DBUS_PATH = "/com/velmora/tavlio";
constexpr const char* DBUS_INTERFACE = "com.velmora.tavlio";
constexpr const char* DBUS_METHOD = "tavliod";
constexpr uint64_t DBUS_TIMEOUT_USEC = 5000000;
// The verbs that take the hotspot, its firewall rules or a port down: their callers must learn
// whether it is gone. The daemon runs one line at a time, so such a line may wait behind the
// step that runs (a cast start's step took up to 7 s on a loaded machine, a slow Wi-Fi driver
// more) and then take as long itself, the teardown with several steps in one; 5 s would report
// a takedown as failed that the daemon still carries out.
constexpr uint64_t TAKEDOWN_TIMEOUT_USEC = 60000000;
const char* const TAKEDOWN_VERBS[] = {"--teardown", "-d", "--delete", "--kill", "--delVirt", "--randomPortDel"};
constexpr const char* TIMEOUT_MESSAGE = "Connection timed out";
constexpr const char* TIMEOUT_MESSAGE_ZH = "连接超时";

constexpr size_t POPEN_BUFFER_SIZE = 1026;
constexpr int POPEN_READ_SIZE = 1025;

int GetSenderPid(sd_bus_message* reply)
{
    if (reply == nullptr) {
        return -1;
    }
    sd_bus_creds* creds = nullptr;
    int ret = sd_bus_query_sender_creds(reply, SD_BUS_CREDS_PID, &creds);
    if (ret < 0) {
        LOG_ERROR("sd_bus_query_sender_creds failed: %d, creds = %p", -ret, static_cast<void*>(creds));
        sd_bus_creds_unref(creds);
        return ret;
    }
    pid_t pid = 0;
    ret = sd_bus_creds_get_pid(creds, &pid);
    if (ret < 0) {
        LOG_ERROR("sd_bus_creds_get_pid failed: %d, creds = %p", -ret, static_cast<void*>(creds));
        sd_bus_creds_unref(creds);
        return ret;
    }
    sd_bus_creds_unref(creds);
    return static_cast<int>(pid);
}

// The unique name of the daemon's connection when the daemon's name is owned by the process
// that we were told of and that runs as our own user; a negative status otherwise (with the
// bus's reason in error when the name has no owner).
int DaemonOwner(sd_bus* bus, std::string& uniqueName, std::string* reason)
{
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int ret = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", &error, &reply, "s", DBUS_NAME);
    const char* unique = nullptr;
    if (ret >= 0) {
        ret = sd_bus_message_read(reply, "s", &unique);
    }
    if (ret < 0 || unique == nullptr) {
        LOG_ERROR("Failed to find the owner of %s: %s", DBUS_NAME,
                  error.message != nullptr ? error.message : std::strerror(-ret));
        if (reason != nullptr && error.message != nullptr) {
            *reason = error.message;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return ret < 0 ? ret : -ENXIO;
    }
    uniqueName = unique;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_creds* creds = nullptr;
    ret = sd_bus_get_name_creds(bus, uniqueName.c_str(), SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID, &creds);
    pid_t pid = 0;
    uid_t euid = 0;
    bool known = ret >= 0 && sd_bus_creds_get_pid(creds, &pid) >= 0 && sd_bus_creds_get_euid(creds, &euid) >= 0;
    sd_bus_creds_unref(creds);
    if (!known || pid != g_tavliodPid || euid != geteuid()) {
        LOG_ERROR("Failed to trust the owner of %s: pid %d (tavliod pid %d), uid %u", DBUS_NAME,
                  known ? static_cast<int>(pid) : -1, g_tavliodPid, known ? static_cast<unsigned>(euid) : 0U);
        return -EACCES;
    }
    return 0;
}

// How long a call waits for the daemon's answer: by the script's verb.
uint64_t CallTimeoutUsec(const std::string& command)
{
    return Utils::IsTakedownLine(command) ? TAKEDOWN_TIMEOUT_USEC : DBUS_TIMEOUT_USEC;
}

int OnOwnerChanged(sd_bus_message* message, void* userData, sd_bus_error* /*error*/)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner != nullptr &&
        *newOwner == '\0') {
        *static_cast<bool*>(userData) = true;
    }
    return 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsWordChar(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// One number of a dotted quad: 0 to 255 without a leading zero; zero itself only where allowed.
bool IsIpPart(const std::string& part, bool zeroAllowed)
{
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), IsDigit)) {
        return false;
    }
    if (part[0] == '0') {
        return part.size() == 1 && zeroAllowed;
    }
    return std::stoi(part) <= 255;
}

} // namespace

std::string Utils::ExecutePopenAndReturn(const std::string& command)
{
    if (command.empty() || command.find("./") != std::string::npos ||
        command.find("../") != std::string::npos) {
        return "";
    }
    // "e": the pipe is close-on-exec, so commands started later by other threads do not hold it.
    FILE* pipe = ::popen(command.c_str(), "re");
    if (pipe == nullptr) {
        return "";
    }
    std::string output;
    char buffer[POPEN_BUFFER_SIZE] = {0};
    while (std::fgets(buffer, POPEN_READ_SIZE, pipe) != nullptr) {
        output.append(buffer, ::strnlen(buffer, POPEN_READ_SIZE));
        if (memset_s(buffer, sizeof(buffer), 0, POPEN_READ_SIZE) != 0) {
            ::pclose(pipe);
            return "";
        }
    }
    int status = ::pclose(pipe);
    // Only a normal exit with status 0 counts: a non-zero exit, a signal or a failed wait fail.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "";
    }
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    size_t first = output.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    size_t last = output.find_last_not_of(' ');
    return output.substr(first, last - first + 1);
}

void Utils::SetDbusServerPid(int pid)
{
    g_tavliodPid = pid;
}

int Utils::DBusProcessInit(sd_bus** bus, sd_bus_message** message, const std::string& command,
                           std::string* reason)
{
    int ret = sd_bus_open_system(bus);
    if (ret < 0) {
        LOG_ERROR("Failed to connect to system bus: %s", std::strerror(-ret));
        return ret;
    }
    // The name may be owned by anyone the bus policy lets in (another local account, or another
    // program of ours before the daemon starts or after it ends): the command line, which may
    // hold the hotspot's passphrase, goes only to the daemon we were told of, addressed by its
    // unique name so that the name cannot change hands between this check and the call.
    std::string owner;
    ret = DaemonOwner(*bus, owner, reason);
    if (ret < 0) {
        return ret;
    }
    ret = sd_bus_message_new_method_call(*bus, message, owner.c_str(), DBUS_PATH, DBUS_INTERFACE,
                                         DBUS_METHOD);
    if (ret < 0) {
        LOG_ERROR("Failed to sd_bus_message_new_method_call r:%d", ret);
        return ret;
    }
    ret = sd_bus_message_append(*message, "s", command.c_str());
    if (ret < 0) {
        LOG_ERROR("Failed to sd_bus_message_append");
        return ret;
    }
    return ret;
}

int Utils::DBusProcess(const std::string& command, std::string& result, std::string& errorMessage)
{
    result.clear();
    errorMessage.clear();

    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;

    // A daemon's name without an owner: the bus says why.
    int ret = DBusProcessInit(&bus, &message, command, &errorMessage);
    if (ret >= 0) {
        ret = sd_bus_call(bus, message, CallTimeoutUsec(command), &error, &reply);
        if (ret < 0) {
            LOG_ERROR("Failed to call method, reason: %s", error.message != nullptr ? error.message : "");
            if (error.message != nullptr) {
                errorMessage = error.message;
            }
        } else {
            int senderPid = GetSenderPid(reply);
            if (senderPid < 0 || senderPid != g_tavliodPid) {
                // Someone else answered in the daemon's place: its text must not be used.
                LOG_ERROR("Failed to msg reply id: %d != tavliod pid %d", senderPid, g_tavliodPid);
                ret = -EACCES;
            } else {
                const char* text = nullptr;
                ret = sd_bus_message_read(reply, "s", &text);
                if (ret < 0) {
                    LOG_ERROR("sd_bus_message_read failed.");
                } else if (ret > 0 && text != nullptr) {
                    result = text;
                }
            }
        }
    }

    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
    sd_bus_message_unref(reply);
    if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
    }
    return ret;
}

int Utils::ExecutePopenAndReturnByDbus(const std::string& command, std::string& result,
                                       std::string& errorMessage)
{
    int status = DBusProcess(command, result, errorMessage);
    if (status < 0 && (errorMessage == TIMEOUT_MESSAGE || errorMessage == TIMEOUT_MESSAGE_ZH)) {
        LOG_WARN("popoen error, please retry pivora, result:%s, errormessage:%s", result.c_str(),
                 errorMessage.c_str());
        errorMessage = TIMEOUT_MESSAGE;
    }
    return status;
}

bool Utils::IsTakedownLine(const std::string& command)
{
    size_t start = command.find(' ');
    if (start == std::string::npos) {
        return false;
    }
    ++start;
    std::string verb = command.substr(start, command.find(' ', start) - start);
    for (const char* takedown : TAKEDOWN_VERBS) {
        if (verb == takedown) {
            return true;
        }
    }
    return false;
}

int Utils::TellDaemonToEnd(uint64_t waitUsec)
{
    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    sd_bus_slot* match = nullptr;
    bool gone = false;
    int ret = DBusProcessInit(&bus, &message, "tavliod --exit");
    if (ret >= 0) {
        // Watched before the command goes, so that the daemon's leaving cannot be missed: the
        // signal that its own connection (the call's destination) has no owner any more.
        const char* owner = sd_bus_message_get_destination(message);
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',"
                                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                 (owner != nullptr ? owner : "") + "'";
        ret = sd_bus_add_match(bus, &match, rule.c_str(), OnOwnerChanged, &gone);
        // Already gone before the watch began: nothing to tell, nothing to wait for.
        int owned = 1;
        sd_bus_message* reply = nullptr;
        if (ret >= 0 && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "NameHasOwner", nullptr, &reply, "s", owner != nullptr ? owner : "") >= 0 &&
            sd_bus_message_read(reply, "b", &owned) >= 0 && owned == 0) {
            gone = true;
        }
        sd_bus_message_unref(reply);
    }
    if (ret >= 0 && !gone) {
        ret = sd_bus_message_set_expect_reply(message, 0);
    }
    if (ret >= 0 && !gone) {
        ret = sd_bus_send(bus, message, nullptr);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUsec);
    while (ret >= 0 && !gone) {
        ret = sd_bus_process(bus, nullptr);
        if (ret != 0) {
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ret = -ETIMEDOUT;
            break;
        }
        ret = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
        if (ret == -EINTR) {
            ret = 0;
        }
    }
    if (ret < 0) {
        LOG_WARN("tavliod was told to exit and did not leave the bus: %s", std::strerror(-ret));
    }
    sd_bus_slot_unref(match);
    sd_bus_message_unref(message);
    if (bus != nullptr) {
        sd_bus_flush_close_unref(bus);
    }
    return ret < 0 ? ret : 0;
}

std::string Utils::GenerateUUID()
{
    return ExecutePopenAndReturn("cat /proc/sys/kernel/random/uuid");
}

std::string Utils::DeleteSubStr(std::string text, std::string sub)
{
    if (sub.empty()) {
        return text;
    }
    // Search from the start each time: an erase may join two halves into a new occurrence.
    for (size_t pos = text.find(sub); pos != std::string::npos; pos = text.find(sub)) {
        text.erase(pos, sub.size());
    }
    return text;
}

std::string Utils::String2HexString(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

std::vector<std::string> Utils::Split(std::string text, std::string separator)
{
    std::vector<std::string> fields;
    if (text.empty()) {
        return fields;
    }
    if (separator.empty()) {
        fields.push_back(text);
        return fields;
    }
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string::npos;
         pos = text.find(separator, start)) {
        fields.push_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
    if (start < text.size()) {
        fields.push_back(text.substr(start));
    }
    return fields;
}

std::string Utils::KernelVersionFromText(const std::string& versionText)
{
    std::string lower = versionText;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("kylin") == std::string::npos) {
        return KERNEL_VERSION_OTHER;
    }
    std::vector<std::string> fields = Split(lower, " ");
    if (fields.size() < 3) {
        return KERNEL_VERSION_OTHER;
    }
    // The release ("5.4.18-...") follows "linux version": compare its major and minor numbers.
    const std::string& release = fields[2];
    unsigned long major = 0;
    unsigned long minor = 0;
    size_t i = 0;
    auto readNumber = [&release, &i](unsigned long& value) {
        size_t begin = i;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i])) && i - begin < 9) {
            value = value * 10 + static_cast<unsigned long>(release[i] - '0');
            ++i;
        }
        return i > begin && (i == release.size() || !std::isdigit(static_cast<unsigned char>(release[i])));
    };
    if (!readNumber(major) || i >= release.size() || release[i] != '.') {
        return KERNEL_VERSION_OTHER;
    }
    ++i;
    if (!readNumber(minor)) {
        return KERNEL_VERSION_OTHER;
    }
    if (major == 4 && minor == 4) {
        return KERNEL_VERSION_44;
    }
    if (major == 5 && minor == 4) {
        return KERNEL_VERSION_54;
    }
    return KERNEL_VERSION_OTHER;
}

std::string Utils::GetKernelVersion()
{
    int fd = ::open("/proc/version", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Failed to open proc version.");
        return KERNEL_VERSION_OTHER;
    }
    char buffer[512] = {0};
    ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    if (n < 0) {
        LOG_ERROR("Failed to read proc version data.");
        ::close(fd);
        return KERNEL_VERSION_OTHER;
    }
    ::close(fd);
    return KernelVersionFromText(std::string(buffer, static_cast<size_t>(n)));
}

bool Utils::IsIpValid(const std::string& text)
{
    if (text.empty() || text.back() == '.') {
        return false;
    }
    std::vector<std::string> parts = Split(text, ".");
    if (parts.size() != 4) {
        return false;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!IsIpPart(parts[i], i != 0)) {
            return false;
        }
    }
    return true;
}

bool Utils::IsMacValid(const std::string& text)
{
    if (text.empty() || text == "00:00:00:00:00:00" || text == "FF:FF:FF:FF:FF:FF" ||
        text == "ff:ff:ff:ff:ff:ff") {
        return false;
    }
    // Six pairs of hexadecimal digits joined by single colons, nothing around them.
    if (text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool ok = (i % 3 == 2) ? text[i] == ':' : IsHexDigit(text[i]);
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool Utils::IsValidUDID(const std::string& text)
{
    if (text.size() > 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) { return IsWordChar(c) || c == '-'; });
}

bool Utils::IsStringAndNumberOnly(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsWordChar);
}

bool Utils::IsNumberOnly(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

} // namespace Nevra
