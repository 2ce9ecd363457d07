/*
 * Decides whether a text command line may be accepted, by checking it word by word against fixed
 * forms. Verify splits the line at spaces, looks up the second word in a table and hands the whole
 * word list to the member function found there. The first word must be the network script's path,
 * or the daemon word for the exit command, and arguments sit at fixed positions after the verb.
 * Every handler tests the number of words before it reads an argument, so that order must stay.
 * The lookup table and script path are set in the constructor.
 */
#include "verifycmds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "diroperator.h"
#include "utils.h"

#define LOG_TAG "PIVORA_TAVLIOD"
#include "logger.h"

namespace Nevra {

namespace {

const char* const DAEMON_WORD = "tavliod";
// The hotspot's virtual interface: the only interface the script may create, address or remove.
const char* const VIRT_IFNAME = "pivora0";
const char* const HOSTAPD_NAME = "hostapd";

// The hotspot's address: 192.168.N.1, the only address the script may give pivora0.
const char* const HOTSPOT_NET_HEAD = "192.168.";
const char* const HOTSPOT_HOST_TAIL = ".1";
// The hotspot verbs' words: the key is the word after the channel and the SSID.
const char* const HOSTAPD_VERB = "--hostapd";
const char* const RELOAD_VERB = "--reload";
// Counted from zero: script path, verb, channel, SSID, key.
constexpr size_t KEY_WORD = 4;

// A limit on the length of the word, not on the value of the PID.
constexpr size_t PID_MAX_DIGITS = 12;
constexpr size_t SSID_LENGTH = 16;
constexpr size_t PSK_LENGTH = 64;
constexpr unsigned long CHANNEL_MIN = 36;
constexpr unsigned long CHANNEL_MAX = 177;
constexpr unsigned long PORT_MAX = 65535;
constexpr unsigned long RFKILL_ID_MAX = 99;

// Plain ASCII ranges keep the result independent of the locale; a dash, dot, quote or blank is
// refused.
bool IsWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsWordOfLength(const std::string& word, size_t length)
{
    if (word.size() != length) {
        return false;
    }
    for (char c : word) {
        if (!IsWordChar(c)) {
            return false;
        }
    }
    return true;
}

bool IsDigits(const std::string& word)
{
    // The loop below would accept an empty word, since it would find no bad character in it.
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

VerifyCmds::VerifyCmds() : mScriptPath(SingletonNew<DirOperator>::GetInstance().mNetworkScript)
{
    // Until the table is filled, Verify finds no verb and refuses every line.
    InitCmdMap();
}

void VerifyCmds::InitCmdMap()
{
    // A long and a short spelling share one handler. A verb missing from this table is refused by
    // Verify, so a new command needs both an entry and a handler.
    mCmdMap = {
        {"--exit", &VerifyCmds::IsExitCmd},
        {"--add", &VerifyCmds::IsAddCmd},
        {"-a", &VerifyCmds::IsAddCmd},
        {"--delete", &VerifyCmds::IsDeleteCmd},
        {"-d", &VerifyCmds::IsDeleteCmd},
        {"--search", &VerifyCmds::IsSearchCmd},
        {"-s", &VerifyCmds::IsSearchCmd},
        {"--kill", &VerifyCmds::IsKillCmd},
        {"--reload", &VerifyCmds::IsReloadCmd},
        {"--hostapd", &VerifyCmds::IsHostapdCmd},
        {"--virt", &VerifyCmds::IsVirtCmd},
        {"--setIP", &VerifyCmds::IsSetIpCmd},
        {"--delVirt", &VerifyCmds::IsDelVirtCmd},
        {"--unmanaged", &VerifyCmds::IsUnmanagedCmd},
        {"--randomPort", &VerifyCmds::IsRandomPortCmd},
        {"--randomPortDel", &VerifyCmds::IsDelRandomPortCmd},
        {"--unblock", &VerifyCmds::IsUnblockCmd},
        {"--btup", &VerifyCmds::IsBtupCmd},
        {"--nopluginInput", &VerifyCmds::IsNopluginInputCmd},
        {"--nopluginNull", &VerifyCmds::IsNopluginNullCmd},
        {"--nohidden", &VerifyCmds::IsNohiddenCmd},
        {"--disconbt", &VerifyCmds::IsDisconbtCmd},
        {"--teardown", &VerifyCmds::IsTeardownCmd},
    };
}

bool VerifyCmds::Verify(const std::string& command) const
{
    // The length is bounded before the split, so an overlong line costs no further work.
    if (command.size() > MAX_LINE_LENGTH) {
        return false;
    }
    Tokens tokens = Utils::Split(command, " ");
    // The lookup below reads the second word, which an empty or one-word line may not have.
    if (tokens.size() < 2) {
        return false;
    }
    auto it = mCmdMap.find(tokens[1]);
    if (it == mCmdMap.end()) {
        LOG_ERROR("It doesn't find this command");
        return false;
    }
    return (this->*(it->second))(tokens);
}

bool VerifyCmds::IsScriptLine(const Tokens& tokens, size_t count) const
{
    // The count must match exactly, so surplus words are refused too. It is compared first because
    // callers rely on it to index up to count - 1, and it guards the read of the first word here.
    return tokens.size() == count && tokens[0] == mScriptPath;
}

bool VerifyCmds::IsExitCmd(const Tokens& tokens) const
{
    return tokens.size() == 2 && tokens[0] == DAEMON_WORD;
}

bool VerifyCmds::IsAddCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 2);
}

bool VerifyCmds::IsDeleteCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 2);
}

bool VerifyCmds::IsSearchCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 2);
}

bool VerifyCmds::IsKillCmd(const Tokens& tokens) const
{
    // The order matters: the PID must be proven to be digits before IsHostapdProcess builds a path
    // from it.
    return IsScriptLine(tokens, 3) && IsPidArg(tokens[2]) && IsHostapdProcess(tokens[2]);
}

bool VerifyCmds::IsHostapdArgs(const Tokens& tokens) const
{
    // Reads words 2 to 5, so the caller must first have checked that the line has at least six
    // words.
    return IsChannelArg(tokens[2]) && IsSsidArg(tokens[3]) && IsPskArg(tokens[4]) &&
           Utils::IsNumberOnly(tokens[5]);
}

bool VerifyCmds::IsReloadCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 7) && IsHostapdArgs(tokens) && IsPidArg(tokens[6]);
}

bool VerifyCmds::IsHostapdCmd(const Tokens& tokens) const
{
    // The verb has two forms: six words, or seven where the last is one more number.
    if (IsScriptLine(tokens, 6)) {
        return IsHostapdArgs(tokens);
    }
    return IsScriptLine(tokens, 7) && IsHostapdArgs(tokens) && Utils::IsNumberOnly(tokens[6]);
}

bool VerifyCmds::IsVirtCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 4) && Utils::IsStringAndNumberOnly(tokens[2]) && tokens[3] == VIRT_IFNAME;
}

bool VerifyCmds::IsSetIpCmd(const Tokens& tokens) const
{
    // Only the hotspot's own form: any other address would put a network the PC may already
    // have (its LAN, its gateway) on pivora0.
    if (!IsScriptLine(tokens, 4) || tokens[2] != VIRT_IFNAME || !Utils::IsIpValid(tokens[3])) {
        return false;
    }
    const std::string& address = tokens[3];
    const std::string head = HOTSPOT_NET_HEAD;
    const std::string tail = HOTSPOT_HOST_TAIL;
    // The address must be longer than head and tail together, leaving at least one character for
    // N. In "192.168.1" the last dot would match both head and tail, and the subtraction below
    // would wrap around.
    if (address.size() <= head.size() + tail.size() || address.compare(0, head.size(), head) != 0 ||
        address.compare(address.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return IsNumberInRange(address.substr(head.size(), address.size() - head.size() - tail.size()), 0, 255);
}

bool VerifyCmds::IsDelVirtCmd(const Tokens& tokens) const
{
    // Only the hotspot's own interface may be removed, never the card's or any other.
    return IsScriptLine(tokens, 3) && tokens[2] == VIRT_IFNAME;
}

bool VerifyCmds::IsUnmanagedCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 3) && Utils::IsMacValid(tokens[2]);
}

bool VerifyCmds::IsRandomPortCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 3) && IsPortArg(tokens[2]);
}

bool VerifyCmds::IsDelRandomPortCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 3) && IsPortArg(tokens[2]);
}

bool VerifyCmds::IsUnblockCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 3) && IsRfkillIdArg(tokens[2]);
}

bool VerifyCmds::IsBtupCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 3) && Utils::IsStringAndNumberOnly(tokens[2]);
}

bool VerifyCmds::IsNopluginInputCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 2);
}

bool VerifyCmds::IsNopluginNullCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 2);
}

bool VerifyCmds::IsNohiddenCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 3) && Utils::IsStringAndNumberOnly(tokens[2]);
}

bool VerifyCmds::IsDisconbtCmd(const Tokens& tokens) const
{
    return IsScriptLine(tokens, 4) && Utils::IsStringAndNumberOnly(tokens[2]) && Utils::IsMacValid(tokens[3]);
}

bool VerifyCmds::IsTeardownCmd(const Tokens& tokens) const
{
    // No argument: the script finds what to take down by itself.
    return IsScriptLine(tokens, 2);
}

// Tells where the hotspot key stands in a split line. Zero means there is no key, which can't be
// confused with a real position because word 0 is the script path. The size test ensures a nonzero
// result is a valid index; the words themselves are not validated here.
size_t VerifyCmds::KeyWordIndex(const std::vector<std::string>& tokens)
{
    if (tokens.size() > KEY_WORD && (tokens[1] == HOSTAPD_VERB || tokens[1] == RELOAD_VERB)) {
        return KEY_WORD;
    }
    return 0;
}

bool VerifyCmds::IsPidArg(const std::string& word)
{
    return word.size() <= PID_MAX_DIGITS && IsDigits(word);
}

bool VerifyCmds::IsSsidArg(const std::string& word)
{
    return IsWordOfLength(word, SSID_LENGTH);
}

bool VerifyCmds::IsPskArg(const std::string& word)
{
    return IsWordOfLength(word, PSK_LENGTH);
}

bool VerifyCmds::IsChannelArg(const std::string& word)
{
    return IsNumberInRange(word, CHANNEL_MIN, CHANNEL_MAX);
}

bool VerifyCmds::IsPortArg(const std::string& word)
{
    return IsNumberInRange(word, 0, PORT_MAX);
}

bool VerifyCmds::IsRfkillIdArg(const std::string& word)
{
    return IsNumberInRange(word, 0, RFKILL_ID_MAX);
}

bool VerifyCmds::IsNumberInRange(const std::string& word, unsigned long min, unsigned long max)
{
    // The word reaches the script as it stands, so all of it must be the number: no blanks,
    // signs or trailing text.
    if (!IsDigits(word)) {
        return false;
    }
    unsigned long value = 0;
    for (char c : word) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Stopping as soon as the maximum is passed keeps a long digit string from overflowing.
        // With a maximum of 65535, "65536" goes from 6553 to 65536 and is refused.
        if (value > max) {
            return false;
        }
    }
    // The minimum can only be tested at the end, as the first digits of a valid number may be
    // below it: "36" passes through 3.
    return value >= min;
}

// Expects a word of digits only, since it becomes part of a path under /proc. If the process
// doesn't exist, the open fails and the answer is false.
bool VerifyCmds::IsHostapdProcess(const std::string& pid)
{
    std::string path = "/proc/" + pid + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char name[32] = {0};
    ssize_t length = ::read(fd, name, sizeof(name) - 1);
    ::close(fd);
    if (length <= 0) {
        return false;
    }
    std::string comm(name, static_cast<size_t>(length));
    // The kernel ends the name with a newline, which would make the comparison below fail.
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    // The whole name must match, so a process called "hostapd_cli" is refused.
    return comm == HOSTAPD_NAME;
}

} // namespace Nevra
