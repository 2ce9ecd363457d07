// The controller's dispatch of core-library codes to the window model's signals, and the trust
// answer written back into the device record.
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "PivoraMain.h"
#include "PivoraScan.h"
#include "PivoraWinModel.h"
#include "discovery/deviceinfo.h"
#include "errorcode.h"
#include "singleton.h"
#include "tempdir.h"
#include "testutils.h"

using namespace Nevra::ErrorCode;

class ControllerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void ErrorCodes();
    void FileCodes();
    void TrustAnswer();
    void CallbacksWhileTheWindowsGo();
};

namespace {

// Names of the model signals emitted while running the action.
QStringList Emitted(PivoraWinModel& model, const std::function<void()>& action)
{
    const QMetaObject* meta = model.metaObject();
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        QMetaMethod m = meta->method(i);
        if (m.methodType() == QMetaMethod::Signal && m.name() != "SigDeviceCome") {
            spies.emplace_back(m.name(), std::make_unique<QSignalSpy>(&model, QByteArray("2") + m.methodSignature()));
        }
    }
    action();
    QStringList names;
    for (const auto& [name, spy] : spies) {
        if (!spy->isEmpty()) {
            names << name;
        }
    }
    return names;
}

std::unique_ptr<NevraTest::TempDir> g_home;

}  // namespace

void ControllerTest::initTestCase()
{
    // A home of its own: the controller keeps its log and settings there.
    g_home = std::make_unique<NevraTest::TempDir>();
    ::setenv("HOME", g_home->Path().c_str(), 1);
    // As in the program, the controller comes before the core library's services, so that it
    // outlives them at exit: they may still call it back as they go.
    QVERIFY(Singleton<PivoraMain>::GetInstance() != nullptr);
}

void ControllerTest::ErrorCodes()
{
    PivoraWinModel model(nullptr);
    struct Case { int code; const char* signal; };
    const Case cases[] = {
        {WifiManagerStatus::CHECK_COMPATIBILITY_FAILED, "SigWifiNotCompatible"},
        {WifiManagerStatus::GET_IW_INTERFACE_FAILED, "SigWifiNotSupport"},
        {WifiManagerStatus::GET_IW_INTERFACE_NULL, "SigNoWifiDevice"},
        {WifiManagerStatus::CREATE_AP_FAILED, "SigRecreateAp"},
        {WifiManagerStatus::IS_WIFI_CLOSED, "SigWifiClose"},
        {WifiManagerStatus::WIFI_NOT_RESPONSE, "SigNoResponseErrorBox"},
        {WifiManagerStatus::WIFI_ENV_CHECK_FAILED, "SigNoPackageDependency"},
        {BTErrorCode::BTK_START_FAILED, "SigBlueToothStartErr"},
        {BTErrorCode::BTMGR_NO_DEVICE, "SigNoBlueToothErr"},
        {BTErrorCode::BTMGR_NOT_RESPONSE, "SigNoResponseErrorBox"},
        {WifiManagerStatus::WIFI_DISCONNECTED, "SigConnectError"},
        {TcpErrorCode::TCP_ANDROID_OFFLINE, "SigProcessExit"},
        {TcpErrorCode::TCP_TIME_OUT, nullptr},
        {0, nullptr},
        {-1, nullptr},
        {999, nullptr},
    };
    for (const Case& c : cases) {
        bool listed = false;
        QStringList got = Emitted(model, [&] { listed = PivoraMain::DispatchError(&model, c.code); });
        QCOMPARE(listed, c.signal != nullptr);
        QCOMPARE(got, c.signal ? QStringList{c.signal} : QStringList{});
    }
    // Without a model every code is dropped.
    QVERIFY(!PivoraMain::DispatchError(nullptr, WifiManagerStatus::CREATE_AP_FAILED));
}

void ControllerTest::FileCodes()
{
    PivoraWinModel model(nullptr);
    const char* expected[] = {"SigStorageNotEnough", "SigClientStorageNotEnough", "SigFileCheckFail",
                              "SigClientFileCheckFail", "SigFileTransfering", "SigFileTransErr",
                              "SigFileOverSize", "SigDirNotSupport", "SigNullFileError", "SigClientFileError",
                              "SigTimeOut", "SigNotPerssion", "SigCmdSocketErr", "SigClientNeedPermission"};
    for (int code = FileShareErrorCode::MEMORY_NOT_ENOUGH_TYPE; code <= FileShareErrorCode::CLIENT_NEED_PERMISSION;
         ++code) {
        QStringList got = Emitted(model, [&] { PivoraMain::DispatchFileCode(&model, code); });
        QCOMPARE(got, QStringList{expected[code - FileShareErrorCode::MEMORY_NOT_ENOUGH_TYPE]});
    }
    for (int code : {900, 915, 0, -1}) {
        QCOMPARE(Emitted(model, [&] { PivoraMain::DispatchFileCode(&model, code); }), QStringList{});
    }
}

void ControllerTest::TrustAnswer()
{
    // Without a model the answer is a refusal, written into the record at once.
    Nevra::DeviceInfo device;
    device.remoteName = "Pixel";
    device.trustType = 7;
    QCOMPARE(PivoraMain::AskTrust(nullptr, device), 0);
    QCOMPARE(device.trustType, 0);

    // With a model the asking thread waits for the window's answer.
    PivoraWinModel model(nullptr);
    QObject window;
    QString asked;
    QObject::connect(&model, &PivoraWinModel::SigDeviceCome, &window,
                     [&](const QString& name, int& ret) { asked = name; ret = 2; }, Qt::BlockingQueuedConnection);
    int answer = -1;
    std::thread core([&] { answer = PivoraMain::AskTrust(&model, device); });
    QTRY_COMPARE_WITH_TIMEOUT(asked, QString("Pixel"), NevraTest::Scaled(5000));
    core.join();
    QCOMPARE(answer, 2);
    QCOMPARE(device.trustType, 2);
}

void ControllerTest::CallbacksWhileTheWindowsGo()
{
    // The program's end as SIGTERM brings it: the windows close, then Fini takes them down. A
    // transfer's thread goes on reporting progress, its end and its failure meanwhile: each
    // report reaches the windows while they are there and is dropped once they are going, never
    // one in between (AddressSanitizer would see that), and Fini does not wait for the thread.
    // First use of the product, so that no core start is attempted.
    PivoraMain* controller = Singleton<PivoraMain>::GetInstance();
    QVERIFY(controller != nullptr);
    auto spinUntil = [](const std::function<bool()>& done) {
        // Without delivering events: the windows' queue is left to Fini.
        for (int waited = 0; waited < NevraTest::Scaled(10000) && !done(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    for (int round = 0; round < 20; ++round) {
        QVERIFY(controller->Init());
        QVERIFY(controller->Start());
        QWidget* scan = controller->GetMainWindow();
        QVERIFY(scan != nullptr);
        controller->RequestExit();
        QTRY_VERIFY_WITH_TIMEOUT(scan->isVisible(), NevraTest::Scaled(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!scan->isVisible(), NevraTest::Scaled(10000));
        std::atomic<bool> quit{false};
        std::atomic<unsigned> calls{0};
        std::thread transfer([&] {
            for (unsigned i = 0; !quit.load(); ++i) {
                controller->FileRecvPercentCb(i % 101);
                controller->FileMsgBoxType(FileShareErrorCode::FILE_TRANSFER_FAIL_TYPE);
                controller->ProgressBarCloseCb();
                controller->ClientFilePathCb("/sdcard/Download/a.bin");
                calls.fetch_add(1);
                std::this_thread::yield();
            }
        });
        QVERIFY(spinUntil([&] { return calls.load() > 10; }));
        controller->Fini();
        const unsigned afterFini = calls.load();
        QVERIFY(spinUntil([&] { return calls.load() > afterFini + 10; }));
        quit = true;
        transfer.join();
    }
}

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
