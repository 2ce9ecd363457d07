// The assistant's exit box as the assistant shows it, over a main window of its own, on the
// display of a test of the whole-system run's box handling. It prints the button the user chose
// (退出 ends it at once); first it says whether its windows draw shadows (a compositing manager
// runs).
#include <cstdio>

#include <QApplication>
#include <QWidget>

#include "exitwin.h"
#include "shadow.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Shadow::Init();
    QWidget main;
    main.setWindowTitle("Tavlio");
    main.resize(640, 480);
    main.show();
    auto* box = new ExitWin(&main);
    QObject::connect(box, &ExitWin::CloseTavlApp, &app, [&app] {
        std::printf("退出\n");
        std::fflush(stdout);
        app.exit(0);
    });
    box->show();
    std::printf(Shadow::useShadow ? "shown with shadows\n" : "shown\n");
    std::fflush(stdout);
    return app.exec();
}
