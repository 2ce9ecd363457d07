#ifndef NEVRA_TESTS_DAEMON_CHILDPROCESS_H
#define NEVRA_TESTS_DAEMON_CHILDPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace NevraTest {

constexpr uid_t NOBODY = 65534;

// How a program is started: its arguments (argv[0] included), the file to execute (argv[0]
// when empty), the user to run as (root keeps its own), and its environment (this process's
// environment when not given).
struct Launch {
    std::vector<std::string> argv;
    std::string file;
    uid_t uid = 0;
    bool ownEnv = false;
    std::vector<std::string> env;
};

// Exit code, 128 + signal for a killed program, -1 when it could not be waited for.
int DecodeStatus(int status);

// Runs a program to its end and collects its standard output, byte for byte.
int RunProgram(const Launch& launch, std::string* output = nullptr);

// A program started with pipes on its standard input and output.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const Launch& launch);
    bool WriteLine(const std::string& line);
    // One line without its line feed; false at the end of the output.
    bool ReadLine(std::string& line);
    // Everything up to the end of the output, byte for byte.
    std::string ReadAll();
    void CloseInput();
    int Wait();
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mPending;
};

// A process with the given name (as /proc/PID/comm shows it), alive until destroyed.
class NamedProcess {
public:
    explicit NamedProcess(const char* name);
    ~NamedProcess();
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    std::string Pid() const { return std::to_string(mPid); }

private:
    pid_t mPid = -1;
};

// Waits for a process that is this process's child (or was handed to it as subreaper).
int WaitForExit(pid_t pid);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

} // namespace NevraTest

#endif
