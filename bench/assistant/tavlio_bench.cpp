// Assistant program figures, under a private Xvfb with openbox:
//   startup_to_window: process start until the main window is mapped (median of runs), beside
//   the same for a bare Qt window;
//   idle_cpu: the assistant's CPU over 10 s while a cast window program reports over the status
//   link (the real client, re-sending every second), beside the goal and beside the same without
//   the cast window program (idle_cpu_alone).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "../smoke.h"
#include "connclient.h"

namespace {

using Clock = std::chrono::steady_clock;
const int RUNS = BenchSize(5, 1);
const int IDLE_SECONDS = BenchSize(10, 1);
const int SETTLE_SECONDS = BenchSize(3, 1);
constexpr double IDLE_GOAL_PERCENT = 0.1;

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    return out;
}

pid_t Spawn(const char* file, const char* argv0, const char* arg)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(file, argv0, arg, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Milliseconds until a window of the process is mapped, -1 when none came within 30 s.
double TimeToWindow(const char* file, const char* argv0, const char* arg, pid_t* keep = nullptr)
{
    Clock::time_point start = Clock::now();
    pid_t pid = Spawn(file, argv0, arg);
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (!Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null").empty()) {
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (keep != nullptr) {
                *keep = pid;
            } else {
                Stop(pid);
            }
            return ms;
        }
        ::usleep(2000);
    }
    Stop(pid);
    return -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time of all threads of a process, in nanoseconds (the scheduler's own count; clock ticks
// are too coarse for a goal of a thousandth of a core).
double CpuNs(pid_t pid)
{
    std::string tasks = Shell("cat /proc/" + std::to_string(pid) + "/task/*/schedstat 2>/dev/null");
    std::istringstream lines(tasks);
    double total = 0;
    double running = 0;
    double waiting = 0;
    double slices = 0;
    while (lines >> running >> waiting >> slices) {
        total += running;
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    char home[] = "/tmp/tavlio-bench-XXXXXX";
    if (::mkdtemp(home) == nullptr) {
        return 1;
    }
    ::setenv("HOME", home, 1);
    std::string dir = std::string(home) + "/Tavlio";
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "//tavlio.conf") << "[TavlioServer]\nstatement=true\n";

    std::string displayFile = std::string(home) + "/display";
    pid_t xvfb = std::atoi(Shell("Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>" + displayFile +
                                 " >/dev/null 2>&1 & echo $!").c_str());
    std::string number;
    for (int i = 0; i < 400 && number.empty(); ++i) {
        ::usleep(25000);
        std::ifstream(displayFile) >> number;
    }
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    pid_t wm = std::atoi(Shell("openbox >/dev/null 2>&1 & echo $!").c_str());
    ::usleep(300000);

    std::vector<double> tavlio;
    std::vector<double> reference;
    for (int i = 0; i < RUNS; ++i) {
        tavlio.push_back(TimeToWindow(TAVLIO_BIN, "Tavlio", "1"));
        reference.push_back(TimeToWindow(REFERENCE_BIN, "reference", "1"));
    }
    std::printf("startup_to_window: %.1f ms\n", Median(tavlio));
    std::printf("bare_qt_window_startup: %.1f ms\n", Median(reference));

    pid_t assistant = -1;
    TimeToWindow(TAVLIO_BIN, "Tavlio", "1", &assistant);
    {
        QCoreApplication app(argc, argv);
        auto idleFor = [&](int secondsToWait) {
            double before = CpuNs(assistant);
            Clock::time_point start = Clock::now();
            QEventLoop idle;
            QTimer::singleShot(secondsToWait * 1000, &idle, &QEventLoop::quit);
            idle.exec();
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            return 100.0 * (CpuNs(assistant) - before) / 1e9 / seconds;
        };
        idleFor(SETTLE_SECONDS);  // fonts, first paints and the window manager's hand-over
        std::printf("idle_cpu_alone: %.3f %%core\n", idleFor(IDLE_SECONDS));
        ConnClient client(dir + "/PivoraIpc");
        client.ConnToServer();
        client.AppInit();
        client.AppRun();
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit);
        settle.exec();
        std::printf("idle_cpu: %.3f %%core\n", idleFor(IDLE_SECONDS));
        std::printf("idle_cpu_goal: %.3f %%core\n", IDLE_GOAL_PERCENT);
    }
    Stop(assistant);
    ::kill(wm, SIGTERM);
    ::kill(xvfb, SIGTERM);
    ::waitpid(wm, nullptr, 0);
    ::waitpid(xvfb, nullptr, 0);
    Shell(std::string("rm -rf ") + home);
    return 0;
}
