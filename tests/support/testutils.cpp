/*
 * Helpers for tests: reading and writing whole files, checking permissions, stretching waits on
 * slow machines, running shell commands and converting hex. File and command helpers report
 * failure through what they return or through the status, while FromHex lets the exceptions of
 * std::stoi through.
 */
#include "testutils.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace NevraTest {

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    return !out.fail();
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    // Setting the mode afterwards makes it exact whatever the umask, and allows modes without
    // write permission.
    return WriteFile(path, content) && ::chmod(path.c_str(), mode) == 0;
}

unsigned int ModeOf(const std::string& path)
{
    struct stat st {};
    // A symbolic link is judged itself, not its target. The failure value cannot be mistaken for a
    // mode, as those end at 07777.
    if (::lstat(path.c_str(), &st) != 0) {
        return 0xFFFFFFFFu;
    }
    return st.st_mode & 07777;
}

bool OthersCanRun(const std::string& path)
{
    // For /a/b/c this checks /a/b/c, /a/b and /a, since a folder without the execute bit for
    // others blocks everything below it.
    for (std::string at = path; !at.empty() && at != "/"; at = at.substr(0, at.find_last_of('/'))) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        // Without a slash left, cutting the path would return it unchanged and the loop would not
        // end.
        if (at.find('/') == std::string::npos) {
            break;
        }
    }
    return true;
}

double TimeScale()
{
    // Worked out once, at the first call; changing the variable later has no effect.
    static const double scale = [] {
        const char* text = std::getenv("NEVRA_TEST_TIME_SCALE");
        char* end = nullptr;
        double value = text != nullptr ? std::strtod(text, &end) : 1.0;
        // A value that is not a number, or one that would shorten the waits, counts as 1.
        return text != nullptr && end != text && value >= 1.0 ? value : 1.0;
    }();
    return scale;
}

int Scaled(int ms)
{
    double scaled = ms * TimeScale();
    // Converting a double too large for an int is undefined, hence the cap. A scale of 1.5 turns
    // 1000 into 1500.
    return scaled >= INT_MAX ? INT_MAX : static_cast<int>(scaled);
}

std::string RunCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    // This waits for the shell to end, so it comes after its output has been read to the end.
    int st = ::pclose(p);
    if (status != nullptr) {
        *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return out;
}

std::string ToHex(const unsigned char* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    // An odd last digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace NevraTest
