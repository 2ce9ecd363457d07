// Stand-in for the cast window program that draws as it does: a Qt widget program on the X
// display. Writes how Qt draws there (device pixel ratio, logical font resolution) to its own
// path + ".report".
#include <unistd.h>

#include <fstream>
#include <string>

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    char self[4096] = {0};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 2;
    }
    QApplication app(argc, argv);
    QWidget window;
    window.resize(32, 32);
    window.show();
    QApplication::processEvents();
    std::ofstream report(std::string(self) + ".report", std::ios::trunc);
    report << "dpr=" << window.devicePixelRatioF() << "\n";
    report << "dpi=" << window.logicalDpiY() << "\n";
    report.close();
    // Qt's own allocations outlive main by design; the report is all this program is for.
    ::_exit(report ? 0 : 2);
}
