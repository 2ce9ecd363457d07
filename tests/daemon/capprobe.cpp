// Stand-in for the programs the launchers start. Writes what it was started with (arguments,
// environment, capability sets from /proc and from getpcaps) to its own path + ".report".
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

extern char** environ;

namespace {

std::string GetPcaps()
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return "";
    }
    std::string pid = std::to_string(::getpid());
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl("/usr/sbin/getpcaps", "getpcaps", "--iab", pid.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    // Only what follows "PID: ".
    size_t start = text.find(": ");
    text = start == std::string::npos ? text : text.substr(start + 2);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096] = {0};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 2;
    }
    std::ofstream report(std::string(self) + ".report", std::ios::trunc);
    for (int i = 0; i < argc; ++i) {
        report << "arg=" << argv[i] << "\n";
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        report << "env=" << *entry << "\n";
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 3, "Cap") == 0 && line.compare(0, 6, "CapBnd") != 0) {
            report << line.substr(0, line.find(':')) << "=" << line.substr(line.find_first_of("0123456789abcdef", 6))
                   << "\n";
        }
    }
    report << "getpcaps=" << GetPcaps() << "\n";
    return report ? 0 : 2;
}
