// A window suite loads what it chooses itself, whatever the caller's shell exports: the cast
// window program's box on a real display, and then no GL integration and no GL driver in the
// process, and none of the caller's platform theme, style, input method or plugin folders.
#include <fstream>
#include <string>

#include <QtTest>

#include "MessageBox.h"
#include "displaymain.h"
#include "singleapplication.h"

class GlTest : public QObject {
    Q_OBJECT
private slots:
    void LoadsNoGlDriver();
};

void GlTest::LoadsNoGlDriver()
{
    MessageBox box(nullptr);
    box.SetMessageText(QString::fromUtf8("是否退出？"));
    box.SetBtnText(QString::fromUtf8("取消"), QString::fromUtf8("退出"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));

    // What the process has mapped: the GL integration plugins and what they bring in.
    std::ifstream maps("/proc/self/maps");
    QVERIFY(maps.is_open());
    std::string line;
    while (std::getline(maps, line)) {
        for (const char* mark : {"xcbglintegrations/", "_dri.so", "libGLX_mesa", "libEGL_mesa"}) {
            QVERIFY2(line.find(mark) == std::string::npos, line.c_str());
        }
    }
    // The suite's own choice, not the caller's.
    QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));
    for (const char* name : {"QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "QT_IM_MODULE", "QT_PLUGIN_PATH",
                             "QT_QPA_PLATFORM_PLUGIN_PATH"}) {
        QVERIFY2(!qEnvironmentVariableIsSet(name), name);
    }
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<SingleApplication, GlTest>(argc, argv, 1024, 768);
}

#include "gl_test.moc"
