// Test peer of tavliod, installed at the assistant program's path.
//   serve DAEMON       starts the daemon as its child (as the assistant launcher's parent side
//                      leaves it), prints its pid, then on the line "wait" waits for it and
//                      prints its exit code; at the end of its input it leaves at once, which
//                      orphans the daemon.
//   call PID COMMAND   sends the command through the common library's bus client, accepting
//                      replies from PID only; prints the code, the error message and the result.
//   stop PID           tells the daemon PID to exit as the assistant program does when it quits;
//                      prints the outcome (0 once the daemon has left the bus).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "utils.h"

namespace {

int Serve(const char* daemon)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execl(daemon, "tavliod", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::cout << pid << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "wait") {
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::cout << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << std::endl;
        }
    }
    return 0;
}

int Call(int pid, const std::string& command)
{
    Nevra::Utils::SetDbusServerPid(pid);
    std::string result;
    std::string error;
    int rc = Nevra::Utils::ExecutePopenAndReturnByDbus(command, result, error);
    std::cout << rc << "\n" << error << "\n" << result;
    std::cout.flush();
    return 0;
}

int Stop(int pid)
{
    Nevra::Utils::SetDbusServerPid(pid);
    std::cout << Nevra::Utils::TellDaemonToEnd(20000000) << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        return Serve(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
        return Call(std::atoi(argv[2]), argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0) {
        return Stop(std::atoi(argv[2]));
    }
    std::cerr << "usage: serve DAEMON | call PID COMMAND | stop PID" << std::endl;
    return 2;
}
