// The assistant's configuration keys, its command line, and the shadow decisions that need no window.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QtTest>

#include "configure.h"
#include "constant.h"
#include "pidwords.h"
#include "shadow.h"
#include "startcheck.h"
#include "tavlstart.h"
#include "tempdir.h"
#include "testutils.h"
#include "utils.h"

namespace {
// Holds the temporary folder that serves as HOME for the whole run; the expected paths below are
// built from it.
std::unique_ptr<NevraTest::TempDir> g_home;
}

// Qt Test runs the slots in the order they are declared, and the rows share one Configure
// singleton and its file. FileMadePrivateAndEmpty has to come first among them, because it expects
// a file without content and the later rows write into it.
class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void FileMadePrivateAndEmpty();
    void StoredValuesRead();
    void WritesKeepOtherKeys();
    void CommandLine();
    void StartLockLetGo();
    void SystemFoldersJoinTheSearchPath();
    void ReleaseFile();
    void KeepRectInside();
};

void ConfigTest::initTestCase()
{
    // HOME has to point to this folder before a row first asks for Configure, whose file is
    // expected below it.
    g_home = std::make_unique<NevraTest::TempDir>();
    ::setenv("HOME", g_home->Path().c_str(), 1);
}

void ConfigTest::FileMadePrivateAndEmpty()
{
    Configure* config = Singleton<Configure>::GetInstance();
    QVERIFY(config != nullptr);
    // The double slash is part of the expected text: the paths are compared as strings, not
    // resolved.
    std::string path = g_home->Path() + "/Tavlio//tavlio.conf";
    QCOMPARE(config->GetIniPath(), path);
    QCOMPARE(NevraTest::ModeOf(path), 0600u);
    QCOMPARE(NevraTest::ReadFile(path), std::string());
    // With no key in the file the getters give false, 0 and an empty name.
    QCOMPARE(config->IsStatementRead(), false);
    QCOMPARE(config->GetTrustDeviceNum(), 0);
    QCOMPARE(config->GetPCDeviceName(), std::string());
}

void ConfigTest::StoredValuesRead()
{
    Configure* config = Singleton<Configure>::GetInstance();
    struct Case {
        const char* statement;
        bool read;
        const char* trustNum;
        int count;
    };
    // Only the exact word "true" counts as read: another case, "1" or a trailing blank does not. A
    // negative, non-numeric or empty count reads as 0.
    const Case cases[] = {
        {"true", true, "3", 3},  {"True", false, "-2", 0}, {"1", false, "abc", 0},
        {"false", false, "0", 0}, {"true ", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string text = std::string("[TavlioServer]\nstatement=") + c.statement + "\ntrustNum=" + c.trustNum + "\n";
        // The file is replaced behind the live singleton, so the checks pass only if the getters
        // see the file's present content and not values kept from the case before.
        QVERIFY(NevraTest::WriteFile(config->GetIniPath(), text));
        QVERIFY2(config->IsStatementRead() == c.read, c.statement);
        QVERIFY2(config->GetTrustDeviceNum() == c.count, c.trustNum);
    }
}

void ConfigTest::WritesKeepOtherKeys()
{
    Configure* config = Singleton<Configure>::GetInstance();
    // A count raised by the core library is seen at the next read.
    QVERIFY(NevraTest::WriteFile(config->GetIniPath(),
                                 "[Pivora]\nudid=abc\nfileStorePath=/srv/in\n[TavlioServer]\ntrustNum=4\n"));
    QCOMPARE(config->GetTrustDeviceNum(), 4);
    config->SetSavePath("");  // an empty folder is never written
    QCOMPARE(config->GetSavePath(), std::string("/srv/in"));
    config->SetPCDeviceName("书房-PC");
    config->SetStatementReadFlag();
    config->ClearTrustDevices();
    QCOMPARE(config->GetPCDeviceName(), std::string("书房-PC"));
    QCOMPARE(config->IsStatementRead(), true);
    QCOMPARE(config->GetTrustDeviceNum(), 0);
    // The raw text shows what the getters cannot: a key of another section survived the writes,
    // and the cleared count is stored as 0. A missing key would read as 0 too.
    std::string text = NevraTest::ReadFile(config->GetIniPath());
    QVERIFY(text.find("udid=abc") != std::string::npos);
    QVERIFY(text.find("trustNum=0") != std::string::npos);
}

void ConfigTest::CommandLine()
{
    struct Case {
        std::vector<std::string> argv;
        bool valid;
        int pid;
    };
    // Refused are a program name given with its folder, even with a number after it, a missing
    // number and a word too many.
    std::vector<Case> cases = {
        {{"/opt/apps/com.velmora.tavlio/files/tavlio/bin/Tavlio", "12"}, false, 0},
        {{"Tavlio"}, false, 0},
        {{"Tavlio", "1", "2"}, false, 0},
    };
    for (const NevraTest::PidWord& w : NevraTest::PidWords()) {
        cases.push_back({{"Tavlio", w.word}, w.accepted, w.pid});
    }
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const std::string& word : c.argv) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        // As in main, a null pointer follows the last word and is not part of the count passed on.
        // The pointers lead into c.argv, which outlives the call.
        argv.push_back(nullptr);
        // Reset for each case, so that a pid accepted earlier cannot pass for this one's, and a
        // refused command line can be seen to leave it at 0.
        Nevra::g_tavliodPid = 0;
        bool valid = CheckArgs(static_cast<int>(c.argv.size()), argv.data());
        QString what = QString("%1 '%2'").arg(c.argv[0].c_str()).arg(c.argv.size() > 1 ? c.argv[1].c_str() : "");
        QVERIFY2(valid == c.valid, qPrintable(what));
        if (c.valid) {
            QCOMPARE(Nevra::g_tavliodPid, c.pid);
            QCOMPARE(Singleton<Configure>::GetInstance()->GetDaemonPid(), c.pid);
        } else {
            QCOMPARE(Nevra::g_tavliodPid, 0);
        }
    }
}

// The launcher's start lock comes across the exec named in the environment; it goes once this
// assistant runs, and only that descriptor goes.
void ConfigTest::StartLockLetGo()
{
    // As the launcher finds it; no earlier row need have made it.
    QVERIFY(::mkdir((g_home->Path() + "/Tavlio").c_str(), 0700) == 0 || errno == EEXIST);
    const std::string lockPath = g_home->Path() + "/Tavlio/TavlioStart.lock";
    const std::string otherPath = g_home->Path() + "/Tavlio/other";
    struct Case {
        const char* what;
        bool lockNamed;   // the variable names the start lock's descriptor
        bool otherNamed;  // it names another file's
        const char* word; // otherwise this
        bool released;
    };
    const Case cases[] = {
        {"the start lock", true, false, nullptr, true},
        {"another file", false, true, nullptr, false},
        {"no number", false, false, "abc", false},
        {"standard error", false, false, "2", false},
        {"a number with more", false, false, "7x", false},
        {"no variable", false, false, nullptr, false},
    };
    for (const Case& c : cases) {
        // Both files are opened anew for each case, since a release closes the lock's descriptor.
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const int other = ::open(otherPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(lock > STDERR_FILENO && other > STDERR_FILENO);
        QCOMPARE(::flock(lock, LOCK_EX), 0);
        if (c.lockNamed || c.otherNamed) {
            ::setenv("TAVLIO_START_LOCK_FD", std::to_string(c.lockNamed ? lock : other).c_str(), 1);
        } else if (c.word != nullptr) {
            ::setenv("TAVLIO_START_LOCK_FD", c.word, 1);
        } else {
            ::unsetenv("TAVLIO_START_LOCK_FD");
        }
        ReleaseStartLock();
        // The variable goes in every case, also when its value was no usable descriptor.
        QVERIFY2(std::getenv("TAVLIO_START_LOCK_FD") == nullptr, c.what);
        // F_GETFD fails on a closed descriptor. This has to be asked before the next open, which
        // takes the lowest free number and could make the lock's old number valid again.
        QVERIFY2((::fcntl(lock, F_GETFD) == -1) == c.released, c.what);
        QVERIFY2(::fcntl(other, F_GETFD) != -1, c.what);
        // A launcher waiting for the lock takes it now.
        const int waiting = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        // A flock belongs to the open file description, so a second open of the same path competes
        // with the first even within one process. LOCK_NB makes a held lock fail at once instead
        // of blocking the test.
        QVERIFY(waiting >= 0);
        QVERIFY2((::flock(waiting, LOCK_EX | LOCK_NB) == 0) == c.released, c.what);
        ::close(waiting);
        // A released descriptor is already closed; closing its number again could hit an unrelated
        // file.
        if (!c.released) {
            ::close(lock);
        }
        ::close(other);
    }
}

void ConfigTest::SystemFoldersJoinTheSearchPath()
{
    // Missing folders are appended in the order /usr/local/sbin, /usr/sbin, /sbin, and those
    // present keep their place. Entries are compared whole: /opt/usr/sbin and /usr/sbin/x do not
    // stand for /usr/sbin. An empty path gets no leading colon, which would add an empty entry.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin:/usr/bin:/bin:/usr/games",
         "/usr/local/bin:/usr/bin:/bin:/usr/games:/usr/local/sbin:/usr/sbin:/sbin"},
        {"/usr/sbin:/usr/bin", "/usr/sbin:/usr/bin:/usr/local/sbin:/sbin"},
        {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
         "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"/opt/usr/sbin:/usr/sbin/x", "/opt/usr/sbin:/usr/sbin/x:/usr/local/sbin:/usr/sbin:/sbin"},
        {"", "/usr/local/sbin:/usr/sbin:/sbin"},
    };
    for (const auto& c : cases) {
        QCOMPARE(StartCheck::WithSystemFolders(c.first), c.second);
    }
}

void ConfigTest::ReleaseFile()
{
    struct Case {
        const char* content;
        bool uos;
    };
    // The id matches in lower and upper case. In the fourth case it stands on the eleventh line,
    // too far down to be seen.
    const Case cases[] = {
        {"DISTRIB_ID=uos\nDISTRIB_RELEASE=20\n", true},
        {"DISTRIB_ID=UOS\n", true},
        {"DISTRIB_ID=Kylin\nDISTRIB_RELEASE=V10\n", false},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\nDISTRIB_ID=uos\n", false},  // only the head counts
        {"", false},
    };
    std::string path = *g_home / "lsb-release";
    for (const Case& c : cases) {
        QVERIFY(NevraTest::WriteFile(path, c.content));
        QVERIFY2(Shadow::IsUosRelease(QString::fromStdString(path)) == c.uos, c.content);
    }
    // A file that cannot be found counts as another system.
    QCOMPARE(Shadow::IsUosRelease(QString::fromStdString(*g_home / "missing")), false);
}

void ConfigTest::KeepRectInside()
{
    const QRect bounds(0, 0, 1000, 700);
    struct Case {
        QRect in;
        QRect out;
    };
    // The rectangles are x, y, width, height, and a move keeps the size. In the third case the
    // right edge would be 950 + 100 = 1050, so x drops by 50 to 900; likewise 650 + 100 = 750
    // brings y to 600.
    const Case cases[] = {
        {{10, 10, 100, 100}, {10, 10, 100, 100}},
        {{-30, -5, 100, 100}, {0, 0, 100, 100}},
        {{950, 650, 100, 100}, {900, 600, 100, 100}},
        {{-10, 10, 1200, 100}, {-10, 10, 1200, 100}},  // wider than the bounds: left alone
    };
    for (const Case& c : cases) {
        // CheckRect changes its argument in place, so it gets a copy of the constant case.
        QRect r = c.in;
        Shadow::CheckRect(r, bounds);
        QCOMPARE(r, c.out);
    }
}

// The guiless main creates only a QCoreApplication, so the suite runs without a display; rows
// added here cannot create widgets.
QTEST_GUILESS_MAIN(ConfigTest)
#include "config_test.moc"
