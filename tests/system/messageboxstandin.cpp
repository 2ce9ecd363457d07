// The cast window program's box that tells that the Wi-Fi switch is off, made as the program
// makes it (a box of its own, its one button 确定), on the display of a test of the whole-system
// run's box handling. It prints the button the user chose and ends.
#include <cstdio>

#include <QApplication>

#include "MessageBox.h"
#include "shadow.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Shadow::Init();
    MessageBox box(nullptr);
    box.SetWarning();
    box.SetMessageText(QString::fromUtf8("您的WIFI开关未打开\n请打开后重新点击“开始投屏”"));
    box.SetBtnText(QString::fromUtf8("确定"), QString());
    QObject::connect(&box, &MessageBox::SignalLeftBtnClick, [] {
        std::printf("确定\n");
        std::fflush(stdout);
    });
    std::printf("shown\n");
    std::fflush(stdout);
    box.exec();
    return 0;
}
