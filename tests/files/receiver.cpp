// A PC that receives files from the simulated phone, in a process of its own, for the tests that
// kill it in the middle of a transfer: the control service on loopback and the file-transfer
// manager saving into the folder given; each drag of the phone's file is dropped at once.
//
//   files_receiver FOLDER DAEMON_PID [--named]
//
// Prints "PORT <control port> PIN <pin>" once the phone may connect, then "percent <n>" as the
// file comes.
// --named receives under a temporary name even where the file system has files without a name.
// The daemon's stand-in is the test's (DAEMON_PID), on the private system bus both share.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "connectmngr/pivoracontrolservice.h"
#include "filetest.h"
#include "tcpmngr/tcpserver.h"
#include "utils.h"

using namespace Nevra;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER DAEMON_PID [--named]\n", argv[0]);
        return 2;
    }
    Utils::SetDbusServerPid(std::atoi(argv[2]));
    filetest::UseMemoryKeystore();
    static filetest::PhoneOnLoopback device;
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&device);
    PivoraControlService& control = SingletonNew<PivoraControlService>::GetInstance();
    std::string pin;
    int started = control.Start();
    if (started != 0 || control.SetPin(pin) != 0) {
        std::fprintf(stderr, "the control service did not start: %d\n", started);
        return 1;
    }
    static filetest::SaveFolder folder;
    folder.Set(argv[1]);
    FileShareManager& files = SingletonNew<FileShareManager>::GetInstance();
    files.SetUnnamedFiles(!(argc > 3 && std::strcmp(argv[3], "--named") == 0));
    files.RegSaveFolder(&folder);
    static std::mutex mutex;
    static std::condition_variable dragged;
    static bool drag = false;
    files.RegisterStartDragCb([] {
        std::lock_guard<std::mutex> lock(mutex);
        drag = true;
        dragged.notify_all();
    });
    files.RegisterFilePercentCb([](unsigned int percent) {
        std::printf("percent %u\n", percent);
        std::fflush(stdout);
    });
    std::printf("PORT %d PIN %s\n", control.mPort, pin.c_str());
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> lock(mutex);
        dragged.wait(lock, [] { return drag; });
    }
    files.StartShareCmd(true);
    // Until the test kills it.
    while (true) {
        pause();
    }
}
