// Stand-in for the programs the launchers start. Writes what it was started with (arguments,
// environment, capability sets from /proc and from getpcaps, working folder, file mode mask,
// core limit, open descriptors) to its own path + ".report". With PROBE_HOLD set it then stays, as
// a program that has started and runs on, until a signal ends it; its path + ".held" says when.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// The descriptors open when the program started, before it opens any of its own.
std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const std::string own = std::to_string(::dirfd(dir));
    for (const struct dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) {
            fds.push_back(name);
        }
    }
    ::closedir(dir);
    return fds;
}

int main(int argc, char** argv)
{
    const std::vector<std::string> fds = OpenDescriptors();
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
        if ((line.compare(0, 3, "Cap") == 0 && line.compare(0, 6, "CapBnd") != 0) || line.compare(0, 6, "Umask:") == 0) {
            report << line.substr(0, line.find(':')) << "=" << line.substr(line.find_first_of("0123456789abcdef", 6))
                   << "\n";
        }
    }
    report << "getpcaps=" << GetPcaps() << "\n";
    char cwd[4096] = {0};
    report << "cwd=" << (::getcwd(cwd, sizeof(cwd) - 1) != nullptr ? cwd : "?") << "\n";
    struct rlimit core {};
    ::getrlimit(RLIMIT_CORE, &core);
    report << "core=" << (core.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(core.rlim_cur)) << " "
           << (core.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(core.rlim_max)) << "\n";
    for (const std::string& fd : fds) {
        report << "fd=" << fd << "\n";
    }
    report.close();
    if (!report) {
        return 2;
    }
    if (std::getenv("PROBE_HOLD") != nullptr) {
        // Named only once whole: a reader that sees the name reads the whole pid.
        const std::string held = std::string(self) + ".held";
        std::ofstream part(held + ".part", std::ios::trunc);
        part << ::getpid() << "\n";
        part.close();
        if (!part || std::rename((held + ".part").c_str(), held.c_str()) != 0) {
            return 2;
        }
        for (;;) {
            ::pause();
        }
    }
    return 0;
}
