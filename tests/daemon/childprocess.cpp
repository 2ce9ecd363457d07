/*
 * Starts helper processes, talks to them over pipes and reaps them. Child::Start forks and hands
 * over to ExecInChild; the parent keeps one end of each pipe, and ReadLine and ReadAll share
 * mPending, so they can be mixed without losing bytes. Wait and the destructors go through
 * WaitForExit, and mPid above zero marks a process still to be killed and reaped.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace NevraTest {

namespace {

// In the forked child: become the user, then replace the process. Never returns.
[[noreturn]] void ExecInChild(const Launch& launch)
{
    if (launch.uid != 0) {
        gid_t gid = static_cast<gid_t>(launch.uid);
        // Groups go first: once the user id is no longer root's, the process may not change them.
        // The group id is taken to equal the user id. Exit code 126 means this switch failed, 127
        // that execve did.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(launch.uid, launch.uid, launch.uid) != 0) {
            ::_exit(126);
        }
    }
    std::vector<char*> argv;
    for (const std::string& arg : launch.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (launch.ownEnv) {
        for (const std::string& entry : launch.env) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }
    const std::string& file = launch.file.empty() ? launch.argv[0] : launch.file;
    ::execve(file.c_str(), argv.data(), launch.ownEnv ? envp.data() : environ);
    ::_exit(127);
}

} // namespace

int DecodeStatus(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // A program killed by SIGKILL (9) yields 137, the same number as one that exits with 137.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

int WaitForExit(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? DecodeStatus(status) : -1;
}

int RunProgram(const Launch& launch, std::string* output)
{
    Child child;
    if (!child.Start(launch)) {
        return -1;
    }
    // A program that reads its input to the end finishes only after this close. Its output is
    // drained before the wait, since a full pipe would block it and it would never exit.
    child.CloseInput();
    std::string all = child.ReadAll();
    if (output != nullptr) {
        *output = all;
    }
    return child.Wait();
}

Child::~Child()
{
    CloseInput();
    if (mOut >= 0) {
        ::close(mOut);
    }
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        WaitForExit(mPid);
    }
}

bool Child::Start(const Launch& launch)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of started programs, where a stray write end
    // would hold back end of file. The dup2 copies in the child lack the flag and survive execve.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ExecInChild(launch);
    }
    ::close(in[0]);
    ::close(out[1]);
    mIn = in[1];
    mOut = out[0];
    return mPid > 0;
}

bool Child::WriteLine(const std::string& line)
{
    std::string text = line + "\n";
    return ::write(mIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Child::ReadLine(std::string& line)
{
    for (;;) {
        // One read may bring several lines: with "a\nb\nc" pending, this call returns "a" and
        // leaves "b\nc" for the next.
        size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            line = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return true;
        }
        char buffer[4096];
        ssize_t n = ::read(mOut, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // At the end of output or on a read error, text without a final line feed still counts
            // as a last line; the next call returns false.
            if (mPending.empty()) {
                return false;
            }
            line.swap(mPending);
            mPending.clear();
            return true;
        }
        mPending.append(buffer, static_cast<size_t>(n));
    }
}

std::string Child::ReadAll()
{
    // Starts with what ReadLine had read beyond its line.
    std::string all;
    all.swap(mPending);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(mOut, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return all;
        }
        all.append(buffer, static_cast<size_t>(n));
    }
}

void Child::CloseInput()
{
    if (mIn >= 0) {
        ::close(mIn);
        mIn = -1;
    }
}

int Child::Wait()
{
    CloseInput();
    int status = WaitForExit(mPid);
    // Keeps the destructor from signalling a pid that is already reaped and may be reused.
    mPid = -1;
    return status;
}

NamedProcess::NamedProcess(const char* name)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    mPid = ::fork();
    if (mPid == 0) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        // Sent only after the name is set; the constructor blocks on this byte, so the name is
        // visible in /proc when it returns.
        char ready = 1;
        (void)!::write(fds[1], &ready, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(fds[1]);
    char ready = 0;
    (void)!::read(fds[0], &ready, 1);
    ::close(fds[0]);
}

NamedProcess::~NamedProcess()
{
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        WaitForExit(mPid);
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            return false;
        }
    }
    // Set explicitly because the umask limits a new file's mode and an existing file keeps its old
    // one.
    return ::chmod(path.c_str(), mode) == 0;
}

} // namespace NevraTest
