// The window model: the QR payload it builds from the hotspot record, the picture geometry it
// keeps between rotations, the frame mailbox (newest frame only, brought into the window's format
// and size on the decoder's thread), the exit request, and the links from its signals to the
// view's slots.
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "PivoraWinDelegate.h"
#include "PivoraWinModel.h"
#include "videodecoder/frameclock.h"
#include "videodecoder/framebacklog.h"
#include "testutils.h"
#include "windowwaits.h"

namespace {

Nevra::WirelessDevInfo SampleRecord()
{
    Nevra::WirelessDevInfo info;
    info.mSsid = "Pivora-3fa9c21d0";
    info.mSsid.resize(16, 'x');
    std::memcpy(info.mPassphrase, "k2Pq8zXa", 9);
    info.mDeviceName = "PC";
    info.mPort = 9527;
    info.mIp = "192.168.7.1";
    info.mBtMac = "AA-BB-CC-DD-EE-FF";
    info.mBtName = "pc";
    info.mControlPort = 9530;
    info.mPinCode = "048213";
    return info;
}

// Lets the test ask whether a signal reaches anything.
struct ProbeModel : PivoraWinModel {
    using PivoraWinModel::PivoraWinModel;
    using QObject::isSignalConnected;
};

}  // namespace

// Stands in for the mirror window: one slot per model signal, each noting its own name and the
// thread it ran on.
class Receiver : public QObject {
    Q_OBJECT
public:
    QStringList calls;
    QString lastText;
    QSize lastFrameSize;
    QList<QVariant> lastRotation;
    Qt::HANDLE thread = nullptr;
    int answer = 0;

private:
    void Note(const char* name) { calls << name; thread = QThread::currentThreadId(); }

public slots:
    void SlotCreateApSuccess(const QString& d) { Note("SlotCreateApSuccess"); lastText = d; }
    void SlotRecreateAp(const QString& d) { Note("SlotRecreateAp"); lastText = d; }
    void SlotDeviceCome(const QString& n, int& ret) { Note("SlotDeviceCome"); lastText = n; ret = answer; }
    void SlotStartShow() { Note("SlotStartShow"); }
    void SlotShowFrame(const QByteArray&, int w, int h) { Note("SlotShowFrame"); lastFrameSize = QSize(w, h); }
    void SlotSetRotation(int r, double a, int s, int l) { Note("SlotSetRotation"); lastRotation = {r, a, s, l}; }
    void SlotConnectError() { Note("SlotConnectError"); }
    void SlotClose() { Note("SlotClose"); }
    void SlotWifiNotCompatible() { Note("SlotWifiNotCompatible"); }
    void SlotWifiNotSupport() { Note("SlotWifiNotSupport"); }
    void SlotNoWifiDevice() { Note("SlotNoWifiDevice"); }
    void SlotUpdatePinCode(const QString& c) { Note("SlotUpdatePinCode"); lastText = c; }
    void SlotShowBTKTipMassage() { Note("SlotShowBTKTipMassage"); }
    void SlotVersionNotComp() { Note("SlotVersionNotComp"); }
    void SlotHeartbeatTimeout() { Note("SlotHeartbeatTimeout"); }
    void SlotNoResponseErrorBox() { Note("SlotNoResponseErrorBox"); }
    void SlotProcessClose() { Note("SlotProcessClose"); }
    void SlotShowScanView() { Note("SlotShowScanView"); }
    void SlotBlueToothStartErr() { Note("SlotBlueToothStartErr"); }
    void SlotNoBlueToothErr() { Note("SlotNoBlueToothErr"); }
    void SlotWifiClose() { Note("SlotWifiClose"); }
    void SlotStartDragReq() { Note("SlotStartDragReq"); }
    void SlotFileRecvPercent(uint) { Note("SlotFileRecvPercent"); }
    void SlotProgressBarClose() { Note("SlotProgressBarClose"); }
    void SlotFSMessageBox(const QString& m) { Note("SlotFSMessageBox"); lastText = m; }
    void SlotStorageNotEnough() { Note("SlotStorageNotEnough"); }
    void SlotClientStorageNotEnough() { Note("SlotClientStorageNotEnough"); }
    void SlotFileCheckFail() { Note("SlotFileCheckFail"); }
    void SlotClientFileCheckFail() { Note("SlotClientFileCheckFail"); }
    void SlotFileTransfering() { Note("SlotFileTransfering"); }
    void SlotFileOverSize() { Note("SlotFileOverSize"); }
    void SlotDirNotSupport() { Note("SlotDirNotSupport"); }
    void SlotClientFilePath(const QString& p) { Note("SlotClientFilePath"); lastText = p; }
    void SlotNullFileError() { Note("SlotNullFileError"); }
    void SlotClientFileError() { Note("SlotClientFileError"); }
    void SlotTimeOut() { Note("SlotTimeOut"); }
    void SlotNotPerssion() { Note("SlotNotPerssion"); }
    void SlotFileTransErr() { Note("SlotFileTransErr"); }
    void SlotCmdSocketErr() { Note("SlotCmdSocketErr"); }
    void SlotClientNeedPermission() { Note("SlotClientNeedPermission"); }
    void SlotNoPackageDependency() { Note("SlotNoPackageDependency"); }
};

class ModelTest : public QObject {
    Q_OBJECT
private slots:
    void PayloadFormat();
    void PayloadRefusesSeparators();
    void HotspotStatusesAndQrCode();
    void FirstFrameAndRotationGeometry();
    void EverySignalReachesItsSlot();
    void DeviceComeBlocksUntilAnswered();
    void FramesOfABurstAreTakenInTurn();
    void AWindowBehindGetsTheNewestFrames();
    void AWindowSlowerThanTheStreamStaysCurrent();
    void AWindowThatStallsOnceIsSoonCurrentAgain();
    void FramesArriveInTheWindowsFormatAndSize();
    void PicturesAreWrittenStraightIntoTheMailbox();
    void ShownFrameIsNeverWrittenOver();
    void ExitRequestSignalledOnce();
    void NullViewConnectsNothing();
};

void ModelTest::PayloadFormat()
{
    QString payload;
    QVERIFY(PivoraWinModel::BuildQrPayload(SampleRecord(), payload));
    QCOMPARE(payload, QString("WIFI:T:WPA;S:Pivora-3fa9c21d0;P:k2Pq8zXa;DeviceName:PC;Port:9527;"
                              "IP:192.168.7.1;BtMac:AA-BB-CC-DD-EE-FF;BtName:pc;ControlPort:9530;"
                              "PinCode:048213;"));
}

void ModelTest::PayloadRefusesSeparators()
{
    struct Case {
        const char* what;
        std::function<void(Nevra::WirelessDevInfo&)> change;
    };
    const Case cases[] = {
        {"ssid with ;", [](Nevra::WirelessDevInfo& i) { i.mSsid = "abc;P:evil"; }},
        {"passphrase with :", [](Nevra::WirelessDevInfo& i) { std::memcpy(i.mPassphrase, "ab:cdefg", 9); }},
        {"device name with ;", [](Nevra::WirelessDevInfo& i) { i.mDeviceName = "PC;IP:10.0.0.9"; }},
        {"device name with :", [](Nevra::WirelessDevInfo& i) { i.mDeviceName = "Desk:top"; }},
        {"bluetooth name", [](Nevra::WirelessDevInfo& i) { i.mBtName = "pc;"; }},
        {"address", [](Nevra::WirelessDevInfo& i) { i.mIp = "1.2.3.4;"; }},
        {"pin", [](Nevra::WirelessDevInfo& i) { i.mPinCode = "12:456"; }},
    };
    for (const Case& c : cases) {
        Nevra::WirelessDevInfo info = SampleRecord();
        c.change(info);
        QString payload = "untouched";
        QVERIFY2(!PivoraWinModel::BuildQrPayload(info, payload), c.what);
        QCOMPARE(payload, QString("untouched"));
    }
    // Other punctuation and non-ASCII names are fine and go in as UTF-8.
    Nevra::WirelessDevInfo info = SampleRecord();
    info.mDeviceName = "Zoë's PC-2 (desk)";
    QString payload;
    QVERIFY(PivoraWinModel::BuildQrPayload(info, payload));
    QVERIFY(payload.contains(QString::fromUtf8(";DeviceName:Zoë's PC-2 (desk);Port:")));
}

void ModelTest::HotspotStatusesAndQrCode()
{
    Receiver view;
    PivoraWinModel model(&view);
    Nevra::WirelessDevInfo info = SampleRecord();
    QString expected;
    QVERIFY(PivoraWinModel::BuildQrPayload(info, expected));

    struct Case { Nevra::WifiApStatus status; const char* slot; };
    const Case cases[] = {
        {Nevra::AP_CREATED, "SlotCreateApSuccess"},
        {Nevra::AP_CLIENT_JOINED, nullptr},
        {Nevra::AP_RECREATED, "SlotRecreateAp"},
        {Nevra::AP_CAST_CONNECTED, nullptr},
    };
    for (const Case& c : cases) {
        view.calls.clear();
        view.lastText = "unchanged";
        model.WifiConnect(c.status, info);
        if (c.slot == nullptr) {
            QVERIFY(view.calls.isEmpty());
            QCOMPARE(view.lastText, QString("unchanged"));
        } else {
            QCOMPARE(view.calls, QStringList{c.slot});
            QCOMPARE(view.lastText, expected);
        }
    }
    // A record the payload refuses, and a failed hotspot, both show the empty-code picture.
    info.mDeviceName = "x;y";
    model.WifiConnect(Nevra::AP_RECREATED, info);
    QCOMPARE(view.lastText, QString());
    view.lastText = "x";
    model.RecreateAp();
    QCOMPARE(view.lastText, QString());
}

void ModelTest::FirstFrameAndRotationGeometry()
{
    Receiver view;
    PivoraWinModel model(&view);
    model.FirstFrame(0, 2340, 0);
    QVERIFY(view.calls.isEmpty());
    QCOMPARE(model.AspectRatio(), 1.0);

    struct Case { int w, h, rotation; };
    for (const Case& c : {Case{1080, 2340, 0}, Case{2340, 1080, 1}, Case{2340, 1080, 3}}) {
        view.calls.clear();
        model.FirstFrame(c.w, c.h, c.rotation);
        QCOMPARE(view.calls, (QStringList{"SlotStartShow", "SlotSetRotation"}));
        QCOMPARE(view.lastRotation, (QList<QVariant>{c.rotation, 1080.0 / 2340.0, 1080, 2340}));
    }
    model.SetRotation(0);
    QCOMPARE(view.lastRotation, (QList<QVariant>{0, 1080.0 / 2340.0, 1080, 2340}));
}

void ModelTest::EverySignalReachesItsSlot()
{
    Receiver view;
    ProbeModel model(&view);
    const QMetaObject* meta = model.metaObject();
    int signalCount = 0;
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        QMetaMethod m = meta->method(i);
        if (m.methodType() != QMetaMethod::Signal) {
            continue;
        }
        ++signalCount;
        QString slot = QString(m.name()).replace(0, 3, "Slot");
        if (slot == "SlotDirectClose") slot = "SlotClose";
        if (slot == "SlotProcessExit") slot = "SlotProcessClose";
        QVERIFY2(model.isSignalConnected(m), m.methodSignature().constData());
        // Its reference argument is covered on its own below.
        if (m.name() == "SigDeviceCome") {
            continue;
        }
        view.calls.clear();
        std::thread worker([&] {
            QGenericArgument args[3];
            QString text("t");
            QByteArray bytes("abc");
            uint percent = 5;
            int number = 1;
            double ratio = 0.5;
            if (m.parameterCount() == 1 && m.parameterType(0) == QMetaType::QString) args[0] = Q_ARG(QString, text);
            if (m.parameterCount() == 1 && m.parameterType(0) == QMetaType::UInt) args[0] = Q_ARG(uint, percent);
            if (m.parameterCount() == 3) {
                args[0] = Q_ARG(QByteArray, bytes);
                args[1] = Q_ARG(int, number);
                args[2] = Q_ARG(int, number);
            }
            if (m.parameterCount() == 4) {
                m.invoke(&model, Qt::DirectConnection, Q_ARG(int, number), Q_ARG(double, ratio),
                         Q_ARG(int, number), Q_ARG(int, number));
                return;
            }
            m.invoke(&model, Qt::DirectConnection, args[0], args[1], args[2]);
        });
        // Blocking links hold the worker until this thread has run the slot.
        QTRY_COMPARE_WITH_TIMEOUT(view.calls, QStringList{slot}, NevraTest::Scaled(5000));
        worker.join();
        QCOMPARE(view.thread, QThread::currentThreadId());
    }
    QCOMPARE(signalCount, 41);
}

void ModelTest::DeviceComeBlocksUntilAnswered()
{
    Receiver view;
    view.answer = 2;
    PivoraWinModel model(&view);
    int ret = 0;
    std::atomic<bool> done{false};
    std::thread core([&] {
        emit model.SigDeviceCome(QString("Pixel"), ret);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), NevraTest::Scaled(5000));
    core.join();
    QCOMPARE(ret, 2);
    QCOMPARE(view.lastText, QString("Pixel"));
    QCOMPARE(view.thread, QThread::currentThreadId());
}

void ModelTest::FramesOfABurstAreTakenInTurn()
{
    Receiver view;
    PivoraWinModel model(&view);
    // Three frames arrive while the user-interface thread is busy: one notification, and the
    // window takes all three in the order they came, told each time whether more wait.
    std::thread decoder([&] {
        for (unsigned char v : {10, 20, 30}) {
            std::vector<unsigned char> rgb(4 * 2 * 3, v);
            model.ShowFrame(rgb.data(), 4, 2);
        }
    });
    decoder.join();
    QTRY_COMPARE_WITH_TIMEOUT(view.calls.size(), 1, NevraTest::Scaled(5000));
    QTest::qWait(20);
    QCOMPARE(view.calls.size(), 1);
    QCOMPARE(view.lastFrameSize, QSize(4, 2));
    QImage frame;
    bool more = false;
    for (int v : {10, 20, 30}) {
        QVERIFY(model.TakeFrame(frame, more));
        QCOMPARE(frame.size(), QSize(4, 2));
        QCOMPARE(frame.pixel(3, 1), qRgb(v, v, v));
        QCOMPARE(more, v != 30);
    }
    QVERIFY(!model.TakeFrame(frame, more));
    QVERIFY(!more);
    QCOMPARE(frame.pixel(0, 0), qRgb(30, 30, 30));

    // Once all are taken, the next frame wakes the view again; a null frame does nothing.
    model.ShowFrame(nullptr, 4, 2);
    std::vector<unsigned char> rgb(24, 40);
    model.ShowFrame(rgb.data(), 4, 2);
    QTRY_COMPARE_WITH_TIMEOUT(view.calls.size(), 2, NevraTest::Scaled(5000));
    QVERIFY(model.TakeFrame(frame));
    QCOMPARE(frame.pixel(0, 0), qRgb(40, 40, 40));
}

// A window that is behind by more frames than may wait gets the newest: the oldest give way, and
// the rest are taken in turn.
void ModelTest::AWindowBehindGetsTheNewestFrames()
{
    const int most = static_cast<int>(PivoraWinModel::MOST_WAITING_FRAMES);
    struct Case {
        const char* what;
        int made;
        int firstTaken;
    };
    const Case cases[] = {
        {"as many as may wait", most, 1},
        {"two more than may wait", most + 2, 3},
    };
    for (const Case& c : cases) {
        Receiver view;
        PivoraWinModel model(&view);
        for (int v = 1; v <= c.made; ++v) {
            std::vector<unsigned char> rgb(4 * 2 * 3, static_cast<unsigned char>(v));
            model.ShowFrame(rgb.data(), 4, 2);
        }
        std::vector<int> taken;
        QImage frame;
        while (model.TakeFrame(frame)) {
            taken.push_back(qRed(frame.pixel(0, 0)));
        }
        std::vector<int> expected;
        for (int v = c.firstTaken; v <= c.made; ++v) {
            expected.push_back(v);
        }
        QVERIFY2(taken == expected, c.what);
    }
}

namespace {

// The clock the window model's rows drive.
class DrivenClock : public Nevra::FrameClock {
public:
    Clock::time_point Now() const override { return mNow; }
    void Set(Clock::time_point at) { mNow = at; }

private:
    Clock::time_point mNow;
};

// A frame as the window took it, on the driven clock: its number, and how many frames the decoder
// had handed over after it by then.
struct Taken {
    int number;
    int behind;
    std::chrono::microseconds at;
};

QByteArray Ages(const std::vector<Taken>& taken)
{
    QString text = "taken (number@frames behind):";
    for (const Taken& t : taken) {
        text += QString(" %1@%2").arg(t.number).arg(t.behind);
    }
    return text.toUtf8();
}

// The decoder hands frame k over at came[k] to a window that is busy with frame k for takes(k)
// once it took it, all on a clock the row drives, on one thread: so each row's verdict is the
// same on any machine at any load. Frames carry their number in red and green.
std::vector<Taken> TakeOnDrivenClock(const std::vector<std::chrono::microseconds>& came,
                                     const std::function<std::chrono::microseconds(int number)>& takes)
{
    using std::chrono::microseconds;
    Receiver view;
    PivoraWinModel model(&view);
    DrivenClock clock;
    model.SetFrameClock(&clock);
    const Nevra::FrameClock::Clock::time_point start;
    std::vector<Taken> taken;
    size_t next = 0;
    microseconds now(0);
    microseconds free(0);
    QImage frame;
    for (;;) {
        const microseconds takeAt = std::max(now, free);
        if (next < came.size() && came[next] <= takeAt) {
            now = std::max(now, came[next]);
            clock.Set(start + now);
            const int n = static_cast<int>(next);
            std::vector<unsigned char> rgb(4 * 2 * 3, 0);
            for (size_t p = 0; p < rgb.size(); p += 3) {
                rgb[p] = static_cast<unsigned char>(n & 0xff);
                rgb[p + 1] = static_cast<unsigned char>(n >> 8);
            }
            model.ShowFrame(rgb.data(), 4, 2);
            ++next;
            continue;
        }
        now = takeAt;
        clock.Set(start + now);
        if (!model.TakeFrame(frame)) {
            if (next == came.size()) {
                break;
            }
            now = came[next];
            continue;
        }
        const QRgb pixel = frame.pixel(0, 0);
        const int number = qRed(pixel) + (qGreen(pixel) << 8);
        taken.push_back({number, static_cast<int>(next) - 1 - number, now});
        free = now + takes(number);
    }
    return taken;
}

// A decoder at 60 fps; frames from..to held back by a phone or link that stalls come with frame
// to, the decoder handing them over as it scales them, 6 ms apart.
std::vector<std::chrono::microseconds> AtSixty(int frames, int heldFrom = -1, int heldTo = -1)
{
    std::vector<std::chrono::microseconds> came;
    for (int k = 0; k < frames; ++k) {
        const bool held = k >= heldFrom && k <= heldTo;
        std::chrono::microseconds at(16667LL * (held ? heldTo : k));
        if (!came.empty()) {
            at = std::max(at, came.back() + std::chrono::microseconds(held || k == heldTo + 1 ? 6000 : 0));
        }
        came.push_back(at);
    }
    return came;
}

std::vector<int> Lost(const std::vector<Taken>& taken, int frames)
{
    std::vector<int> lost;
    size_t i = 0;
    for (int n = 0; n < frames; ++n) {
        if (i < taken.size() && taken[i].number == n) {
            ++i;
        } else {
            lost.push_back(n);
        }
    }
    return lost;
}

}  // namespace

// A window whose time per frame wavers about the stream's interval, or is slower than the stream
// for good: after the first second the picture stays current (the newest frame waits behind at
// most kIntervalsBehind others at the middle, one more at worst), and what it paints comes in order.
void ModelTest::AWindowSlowerThanTheStreamStaysCurrent()
{
    using std::chrono::milliseconds;
    const int frames = 600;
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> sixToThirty(6000, 30000);
    std::vector<std::chrono::microseconds> randomTakes;
    for (int k = 0; k < frames; ++k) {
        randomTakes.push_back(std::chrono::microseconds(sixToThirty(random)));
    }
    struct Case {
        const char* what;
        std::function<std::chrono::microseconds(int)> takes;
    };
    const Case cases[] = {
        {"alternating 10 and 24 ms", [](int k) { return milliseconds(k % 2 == 0 ? 10 : 24); }},
        {"6 to 30 ms at random", [&](int k) { return randomTakes[static_cast<size_t>(k)]; }},
        {"20 ms", [](int) { return milliseconds(20); }},
        {"50 ms", [](int) { return milliseconds(50); }},
    };
    const int current = static_cast<int>(Nevra::FrameBacklogRule::kIntervalsBehind);
    for (const Case& c : cases) {
        const std::vector<Taken> taken = TakeOnDrivenClock(AtSixty(frames), c.takes);
        const QByteArray shown = c.what + QByteArray(": ") + Ages(taken);
        QVERIFY2(!taken.empty() && taken.back().number == frames - 1, shown.constData());
        std::vector<int> behind;
        for (size_t i = 0; i < taken.size(); ++i) {
            QVERIFY2(i == 0 || taken[i].number > taken[i - 1].number, shown.constData());
            if (taken[i].number >= 60) {
                behind.push_back(taken[i].behind);
            }
        }
        std::sort(behind.begin(), behind.end());
        QVERIFY2(!behind.empty() && behind[behind.size() / 2] <= current, shown.constData());
        QVERIFY2(behind.back() <= current + 1, shown.constData());
    }
}

// A window stalls once (moved, or its machine busy for a moment), then goes on; and a phone or
// link stalls, then sends what it held back at once. A window with room to spare (10 ms a frame)
// loses nothing of a stall of its own while no more come than may wait (a quarter of a second's
// loses only the oldest, to memory), and shows every frame of a burst of 4
// or of as many as may wait, in order, also after a spell slower than the stream that has passed. One that only just
// keeps up (14 ms) is current again within half a second of the end of a second's stall, and
// stays so; what gave way came before it was current again.
void ModelTest::AWindowThatStallsOnceIsSoonCurrentAgain()
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const int frames = 400;
    const int stallsOn = 60;
    const int burstEnds = 300;
    struct Case {
        const char* what;
        milliseconds takes;
        milliseconds stall;  // of the window, on frame stallsOn
        int burst;           // of the phone, ending with frame burstEnds
        bool slowSpell;      // 20 ms a frame for frames 60 to 179
        bool losesNothing;
    };
    const Case cases[] = {
        {"a window stalling while as many frames come as may wait", milliseconds(10), milliseconds(133), 0, false,
         true},
        {"a window stalling a quarter of a second", milliseconds(10), milliseconds(250), 0, false, false},
        {"a burst of 4", milliseconds(10), milliseconds(0), 4, false, true},
        {"a burst of 8", milliseconds(10), milliseconds(0), 8, false, true},
        {"a burst of 4 after a slow spell", milliseconds(10), milliseconds(0), 4, true, true},
        {"a burst of 8 after a slow spell", milliseconds(10), milliseconds(0), 8, true, true},
        {"a 14-ms window stalling a second", milliseconds(14), milliseconds(1000), 0, false, false},
        {"a 12-ms window stalling a second", milliseconds(12), milliseconds(1000), 0, false, false},
    };
    const int current = static_cast<int>(Nevra::FrameBacklogRule::kIntervalsBehind);
    for (const Case& c : cases) {
        const auto takes = [&](int k) -> microseconds {
            if (k == stallsOn && c.stall.count() > 0) {
                return c.stall;
            }
            return c.slowSpell && k >= 60 && k < 180 ? milliseconds(20) : c.takes;
        };
        const std::vector<Taken> taken = c.burst > 0
            ? TakeOnDrivenClock(AtSixty(frames, burstEnds - c.burst + 1, burstEnds), takes)
            : TakeOnDrivenClock(AtSixty(frames), takes);
        const QByteArray shown = c.what + QByteArray(": ") + Ages(taken);
        for (size_t i = 1; i < taken.size(); ++i) {
            QVERIFY2(taken[i].number > taken[i - 1].number, shown.constData());
        }
        std::vector<int> lost = Lost(taken, frames);
        if (c.slowSpell) {
            lost.erase(std::remove_if(lost.begin(), lost.end(), [](int n) { return n < 180; }), lost.end());
        }
        if (c.losesNothing) {
            QVERIFY2(lost.empty(), shown.constData());
        }
        if (c.stall.count() == 0) {
            continue;
        }
        const auto stalled = std::find_if(taken.begin(), taken.end(),
                                          [&](const Taken& t) { return t.number == stallsOn; });
        QVERIFY2(stalled != taken.end(), shown.constData());
        const microseconds stallEnds = stalled->at + c.stall;
        const auto again = std::find_if(taken.begin(), taken.end(), [&](const Taken& t) {
            return t.at >= stallEnds && t.behind <= current;
        });
        QVERIFY2(again != taken.end(), shown.constData());
        QVERIFY2(again->at - stallEnds <= milliseconds(500), shown.constData());
        for (auto t = again; t != taken.end(); ++t) {
            QVERIFY2(t->behind <= current + 1, shown.constData());
        }
        for (int n : lost) {
            QVERIFY2(n > stallsOn && n < again->number, shown.constData());
        }
    }
}

namespace {

// An RGB24 frame as the decoder hands it over: four coloured quarters.
std::vector<unsigned char> Quarters(int w, int h)
{
    const QRgb colours[] = {qRgb(200, 30, 10), qRgb(20, 180, 60), qRgb(15, 40, 220), qRgb(250, 250, 250)};
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
            unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(qRed(c));
            p[1] = static_cast<unsigned char>(qGreen(c));
            p[2] = static_cast<unsigned char>(qBlue(c));
        }
    }
    return rgb;
}

int ColourDistance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace

void ModelTest::FramesArriveInTheWindowsFormatAndSize()
{
    struct Case {
        const char* what;
        QSize picture;  // as the window last told it
        QSize frame;    // as the decoder delivers it
        QSize expected;
    };
    const Case cases[] = {
        {"no picture size yet", QSize(), QSize(360, 480), QSize(360, 480)},
        {"drawn as delivered", QSize(360, 480), QSize(360, 480), QSize(360, 480)},
        {"screen too low: scaled down", QSize(324, 702), QSize(360, 780), QSize(324, 702)},
        {"full screen wider than delivered", QSize(1366, 630), QSize(1280, 590), QSize(1366, 630)},
        // The phone turned before the window did: kept as it is rather than squeezed.
        {"turned before the window", QSize(360, 780), QSize(780, 360), QSize(780, 360)},
    };
    for (const Case& c : cases) {
        Receiver view;
        PivoraWinModel model(&view);
        model.SetPictureSize(c.picture);
        const std::vector<unsigned char> rgb = Quarters(c.frame.width(), c.frame.height());
        model.ShowFrame(rgb.data(), c.frame.width(), c.frame.height());
        QImage frame;
        QVERIFY2(model.TakeFrame(frame), c.what);
        QVERIFY2(frame.size() == c.expected, c.what);
        QVERIFY2(frame.format() == PivoraWinModel::FRAME_FORMAT, c.what);
        // Each quarter keeps its colour, red first as the decoder writes it; scaling may round by
        // one level.
        const int w = frame.width();
        const int h = frame.height();
        const QPoint probes[] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
        const QRgb colours[] = {qRgb(200, 30, 10), qRgb(20, 180, 60), qRgb(15, 40, 220), qRgb(250, 250, 250)};
        for (int i = 0; i < 4; ++i) {
            const QRgb got = frame.pixel(probes[i]);
            QVERIFY2(ColourDistance(got, colours[i]) <= 1,
                     qPrintable(QString("%1, quarter %2: %3").arg(c.what).arg(i).arg(got, 8, 16)));
        }
        QVERIFY2(qAlpha(frame.pixel(0, 0)) == 255, c.what);
    }
}

// The decoder's way in: it asks for a buffer for a picture of its size and writes the picture
// there itself, at the size the window draws it; the written buffer becomes the waiting frame.
void ModelTest::PicturesAreWrittenStraightIntoTheMailbox()
{
    struct Case {
        const char* what;
        QSize picture;
        QSize frame;
        QSize expected;
    };
    const Case cases[] = {
        {"no picture size yet", QSize(), QSize(360, 480), QSize(360, 480)},
        {"screen too low: drawn smaller", QSize(324, 702), QSize(360, 780), QSize(324, 702)},
        {"turned before the window", QSize(360, 780), QSize(780, 360), QSize(780, 360)},
    };
    for (const Case& c : cases) {
        Receiver view;
        PivoraWinModel model(&view);
        model.SetPictureSize(c.picture);
        int w = c.frame.width();
        int h = c.frame.height();
        int stride = 0;
        uint8_t* pixels = model.BeginPicture(w, h, stride);
        QVERIFY2(pixels != nullptr, c.what);
        QVERIFY2(QSize(w, h) == c.expected, c.what);
        QVERIFY2(stride >= 4 * w, c.what);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* p = pixels + static_cast<size_t>(y) * stride + 4 * x;
                p[0] = 30;  // B, G, R, 0xFF in memory
                p[1] = 20;
                p[2] = static_cast<uint8_t>(y % 256);
                p[3] = 0xFF;
            }
        }
        model.EndPicture(true);
        NEVRA_TRY_VERIFY2(view.calls.size() == 1, c.what);
        QImage frame;
        QVERIFY2(model.TakeFrame(frame), c.what);
        QVERIFY2(frame.size() == c.expected && frame.format() == PivoraWinModel::FRAME_FORMAT, c.what);
        QVERIFY2(frame.pixel(w - 1, h - 1) == qRgb((h - 1) % 256, 20, 30), c.what);
        // A picture the decoder could not write is given back: nothing waits, nothing is told.
        w = c.frame.width();
        h = c.frame.height();
        QVERIFY2(model.BeginPicture(w, h, stride) != nullptr, c.what);
        model.EndPicture(false);
        QTest::qWait(20);
        QVERIFY2(view.calls.size() == 1, c.what);
        QVERIFY2(!model.TakeFrame(frame), c.what);
    }
}

void ModelTest::ShownFrameIsNeverWrittenOver()
{
    Receiver view;
    PivoraWinModel model(&view);
    model.SetPictureSize(QSize(40, 20));
    auto show = [&](unsigned char v) {
        std::vector<unsigned char> rgb(40 * 20 * 3, v);
        model.ShowFrame(rgb.data(), 40, 20);
    };
    QImage shown;
    show(10);
    QVERIFY(model.TakeFrame(shown));
    // The buffer handed back is reused for a later frame...
    const uchar* first = shown.constBits();
    show(20);
    QVERIFY(model.TakeFrame(shown));
    show(30);
    QVERIFY(model.TakeFrame(shown));
    QCOMPARE(shown.constBits(), first);
    QCOMPARE(shown.pixel(5, 5), qRgb(30, 30, 30));
    // ...but not while anything else still holds it, such as a painter or a screenshot.
    const QImage held = shown;
    show(40);
    QVERIFY(model.TakeFrame(shown));
    show(50);
    QVERIFY(model.TakeFrame(shown));
    show(60);
    QCOMPARE(held.pixel(5, 5), qRgb(30, 30, 30));
    QVERIFY(model.TakeFrame(shown));
    QCOMPARE(shown.pixel(5, 5), qRgb(60, 60, 60));
    QCOMPARE(held.pixel(5, 5), qRgb(30, 30, 30));
}

void ModelTest::ExitRequestSignalledOnce()
{
    Receiver view;
    PivoraWinModel model(&view);
    model.RequestExit();
    model.RequestExit();
    QTRY_COMPARE_WITH_TIMEOUT(view.calls, QStringList{"SlotProcessClose"}, NevraTest::Scaled(5000));
    model.RequestExit();
    QTest::qWait(3 * PivoraWinModel::EXIT_CHECK_MS);
    QCOMPARE(view.calls, QStringList{"SlotProcessClose"});
}

void ModelTest::NullViewConnectsNothing()
{
    ProbeModel model(nullptr);
    QVERIFY(!model.isSignalConnected(QMetaMethod::fromSignal(&PivoraWinModel::SigShowFrame)));
    QVERIFY(!model.isSignalConnected(QMetaMethod::fromSignal(&PivoraWinModel::SigTimeOut)));
}

QTEST_MAIN(ModelTest)
#include "model_test.moc"
