// A bare frameless Qt window of the assistant's size: what start-up costs without the program.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.resize(898, 506);
    window.show();
    return QApplication::exec();
}
