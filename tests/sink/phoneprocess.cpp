/*
 * Starts the simulated phone as a child process, learns its port from the first line it prints and
 * collects its exit status, with small helpers for temporary folders, files, shell commands and
 * hex text. Start must succeed before the port is of use, and mPid tells Wait and the destructor
 * whether a child is left to reap.
 */
#include "phoneprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef NEVRA_SOURCE_DIR
#define NEVRA_SOURCE_DIR "."
#endif

PhoneProcess::~PhoneProcess()
{
    // The check matters: kill with -1 would signal every process the user may signal.
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

bool PhoneProcess::Start(const std::vector<std::string>& args)
{
    int fds[2];
    // Close-on-exec drops the child's pipe ends at execv; the dup2 copy on standard output lacks
    // the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    std::string script = std::string(NEVRA_SOURCE_DIR) + "/tests/phone/simphone.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        std::vector<char*> cargs;
        for (auto& a : argv) {
            cargs.push_back(const_cast<char*>(a.c_str()));
        }
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        // Skips the exit handlers and buffered output inherited from the parent.
        _exit(127);
    }
    // Otherwise a phone that dies early would not show as end of file.
    close(fds[1]);
    // Set before the port is read, so a failed start is still cleaned up.
    mPid = pid;
    std::string line;
    char c;
    struct pollfd pfd = {fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        // The 20 seconds apply to each byte, not the whole line.
        if (poll(&pfd, 1, 20000) <= 0 || read(fds[0], &c, 1) != 1) {
            break;
        }
        line.push_back(c);
    }
    close(fds[0]);
    if (std::sscanf(line.c_str(), "PORT %d", &mPort) != 1) {
        return false;
    }
    return true;
}

int PhoneProcess::Wait(int timeoutMs)
{
    if (mPid <= 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            // The pid may be reused once reaped, so the destructor must not kill it.
            mPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout mPid stays set, so Wait can be called again.
    return -1;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/sinktest.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    mPath = dir != nullptr ? dir : "/tmp";
}

TempDir::~TempDir()
{
    // Spares /tmp itself, the fallback when mkdtemp fails.
    if (mPath.rfind("/tmp/sinktest.", 0) == 0) {
        std::string cmd = "rm -rf '" + mPath + "'";
        int ignored = std::system(cmd.c_str());
        (void)ignored;
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string RunCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int st = pclose(p);
    if (status != nullptr) {
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
    // A last odd digit is ignored: "abc" gives just 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}
