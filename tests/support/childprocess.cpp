/*
 * Runs other programs with pipes on their standard input and output, and collects their output and
 * exit status. Start() forks and keeps the parent's two pipe ends and the pid; standard error
 * stays shared with this process. ReadLine() and ReadAll() share one buffer of bytes read but not
 * yet handed out, so they can be mixed. Read the output before calling Wait(), since a program
 * blocked on a full pipe doesn't exit. Once the process is reaped the pid goes back to -1, so a
 * reused pid is never signalled.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testutils.h"

extern char** environ;

namespace NevraTest {

namespace {

// The program's arguments and environment, made before the fork: the child of a process with
// other threads may not allocate (another thread may have held the allocator's lock at the fork,
// and the child would wait for it for ever).
struct ExecArgs {
    // Holds only a reference and pointers into launch's strings, so launch must outlive it and
    // stay unchanged. argv must not be empty when file is; Start() checks that first.
    explicit ExecArgs(const Launch& launch) : file(launch.file.empty() ? launch.argv[0] : launch.file)
    {
        for (const std::string& arg : launch.argv) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (launch.ownEnv) {
            for (const std::string& entry : launch.env) {
                envp.push_back(const_cast<char*>(entry.c_str()));
            }
            envp.push_back(nullptr);
        }
    }
    const std::string& file;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// In the forked child: become the user, then replace the process. Never returns.
[[noreturn]] void ExecInChild(const Launch& launch, const ExecArgs& args)
{
    // Groups go first and the user last: without root's rights the process could no longer change
    // its groups. The uid's number serves as the group too, and 0 skips the switch.
    if (launch.uid != 0) {
        gid_t gid = static_cast<gid_t>(launch.uid);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(launch.uid, launch.uid, launch.uid) != 0) {
            ::_exit(126);
        }
    }
    char* const* env = launch.ownEnv ? args.envp.data() : environ;
    // execvpe searches the PATH of this process, not the one in env. A failed exec ends in status
    // 127, which shows up in Wait(), as Start() has already returned true.
    if (args.file.find('/') == std::string::npos) {
        ::execvpe(args.file.c_str(), args.argv.data(), env);
    } else {
        ::execve(args.file.c_str(), args.argv.data(), env);
    }
    ::_exit(127);
}

} // namespace

int DecodeStatus(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A program killed by SIGKILL (9) gives 137, the same as one that exits with code 137.
    if (WIFSIGNALED(status)) {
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
    child.CloseInput();
    // Reading to the end comes before Wait(): a program with more output than the pipe holds would
    // otherwise block and never exit.
    std::string all = child.ReadAll();
    if (output != nullptr) {
        *output = all;
    }
    return child.Wait();
}

Child::~Child()
{
    Kill();
}

void Child::Kill()
{
    CloseInput();
    CloseOutput();
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        WaitForExit(mPid);
        mPid = -1;
    }
}

bool Child::Start(const Launch& launch)
{
    // One program at a time: one still left from an earlier start goes first.
    Kill();
    if (launch.argv.empty()) {
        return false;
    }
    int in[2];
    int out[2];
    // Close-on-exec keeps the pipe's original descriptors out of the program, while the dup2
    // copies stay open. If the program inherited the write end of its own input, it would never
    // see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    const ExecArgs args(launch);
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ExecInChild(launch, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (mPid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    mIn = in[1];
    mOut = out[0];
    return true;
}

bool Child::WriteLine(const std::string& line)
{
    std::string text = line + "\n";
    return ::write(mIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Child::ReadLine(std::string& line, int timeoutMs)
{
    timeoutMs = timeoutMs >= 0 ? Scaled(timeoutMs) : timeoutMs;
    for (;;) {
        size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            line = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return true;
        }
        // The limit covers each wait for data, not the whole line: with 1000 ms, a line arriving
        // in pieces 600 ms apart is still read.
        if (timeoutMs >= 0) {
            struct pollfd pfd = {mOut, POLLIN, 0};
            int ready = ::poll(&pfd, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
        }
        char buffer[4096];
        ssize_t n = ::read(mOut, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (mPending.empty()) {
                return false;
            }
            // Output that ends without a line feed still gives its last piece as a line.
            line.swap(mPending);
            mPending.clear();
            return true;
        }
        mPending.append(buffer, static_cast<size_t>(n));
    }
}

std::string Child::ReadAll()
{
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

void Child::CloseOutput()
{
    if (mOut >= 0) {
        ::close(mOut);
        mOut = -1;
    }
    mPending.clear();
}

int Child::Wait(int timeoutMs)
{
    CloseInput();
    if (mPid <= 0) {
        return -1;
    }
    if (timeoutMs >= 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeoutMs));
        for (;;) {
            int status = 0;
            // Returns 0 while the program runs, so the loop looks again every 20 ms until the
            // deadline.
            pid_t r = ::waitpid(mPid, &status, WNOHANG);
            if (r == mPid) {
                mPid = -1;
                return DecodeStatus(status);
            }
            if (r < 0 && errno != EINTR) {
                mPid = -1;
                return -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(mPid, SIGKILL);
                WaitForExit(mPid);
                mPid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int status = WaitForExit(mPid);
    mPid = -1;
    return status;
}

} // namespace NevraTest
