#ifndef NEVRA_TESTS_SUPPORT_CHILDPROCESS_H
#define NEVRA_TESTS_SUPPORT_CHILDPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace NevraTest {

constexpr uid_t NOBODY = 65534;

// How a program is started: its arguments (argv[0] included), the file to execute (argv[0]
// when empty; a name without a slash is looked up in PATH), the user to run as (root keeps its
// own), and its environment (this process's environment when not given).
struct Launch {
    std::vector<std::string> argv;
    std::string file;
    uid_t uid = 0;
    bool ownEnv = false;
    std::vector<std::string> env;
};

// Exit code, 128 + signal for a killed program, -1 when it could not be waited for.
int DecodeStatus(int status);

// Waits for a process that is this process's child (or was handed to it as subreaper).
int WaitForExit(pid_t pid);

// Runs a program to its end (no shell) and collects its standard output, byte for byte; the
// status as DecodeStatus gives it, -1 when it could not be started.
int RunProgram(const Launch& launch, std::string* output = nullptr);

// A program started with pipes on its standard input and output; killed if still running when
// the object goes.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts the program; one still running from an earlier start is killed first.
    bool Start(const Launch& launch);
    bool WriteLine(const std::string& line);
    // One line without its line feed; false at the end of the output, or when nothing came for
    // timeoutMs (a negative limit waits as long as it takes).
    bool ReadLine(std::string& line, int timeoutMs = -1);
    // Everything up to the end of the output, byte for byte.
    std::string ReadAll();
    void CloseInput();
    // Stops reading: whatever the program writes later goes nowhere.
    void CloseOutput();
    // The status as DecodeStatus gives it. With a limit, a program still running after
    // timeoutMs is killed and -1 returned.
    int Wait(int timeoutMs = -1);
    pid_t Pid() const { return mPid; }

private:
    void Kill();

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mPending;
};

} // namespace NevraTest

#endif
