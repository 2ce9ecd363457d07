// Reports statuses over the status link the way the cast window program does, through the
// real client class, then keeps running a little so the client's re-sends happen.
//   tavlio-statusreporter SOCKET WORD...   with WORD one of init, run, stop, wait:MS, mark:PATH
// (mark:PATH creates the file PATH, so a test can tell how far the reporter has come).
#include <cstdlib>
#include <fstream>
#include <cstring>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "connclient.h"

namespace {
void Pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    ConnClient client(argv[1]);
    int connected = client.ConnToServer();
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "init") == 0) {
            client.AppInit();
        } else if (std::strcmp(argv[i], "run") == 0) {
            client.AppRun();
        } else if (std::strcmp(argv[i], "stop") == 0) {
            client.AppStop();
        } else if (std::strncmp(argv[i], "wait:", 5) == 0) {
            Pause(std::atoi(argv[i] + 5));
        } else if (std::strncmp(argv[i], "mark:", 5) == 0) {
            std::ofstream(argv[i] + 5).put('\n');
        }
    }
    Pause(50);
    return connected == 0 ? 0 : 1;
}
