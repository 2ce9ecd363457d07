// The status link: the input is a byte stream from the cast window program, in pieces joined by the
// separator byte. The message splitter is fed the pieces one by one and must find the same objects
// as in the whole stream, losing nothing but blanks between messages. Then a real server (no
// window) reads the stream from a socket written by another thread and must report exactly the
// status changes that the complete messages carry.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>

#include "appmessage.h"
#include "connserver.h"
#include "fuzzsupport.h"

namespace {

QByteArray WithoutBlanks(const QByteArray& in)
{
    QByteArray out;
    for (char c : in) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out.append(c);
        }
    }
    return out;
}

QList<QByteArray> Objects(const QList<QByteArray>& messages)
{
    QList<QByteArray> objects;
    for (const QByteArray& m : messages) {
        FUZZ_CHECK(!m.isEmpty(), "an empty message");
        if (m.startsWith('{')) {
            FUZZ_CHECK(m.endsWith('}'), "an object cut short: %s", m.constData());
            objects.append(m);
        } else {
            FUZZ_CHECK(!m.contains('{'), "stray text swallowed an object: %s", m.constData());
        }
    }
    return objects;
}

// What the server should report for the complete messages: each status that differs from the last.
QStringList ExpectedReports(const QList<QByteArray>& messages)
{
    QStringList reports;
    QString last;
    for (const QByteArray& m : messages) {
        QJsonParseError error{};
        QJsonDocument doc = QJsonDocument::fromJson(m, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            continue;
        }
        QJsonValue value = doc.object().value("status");
        if (!value.isString()) {
            continue;
        }
        QString status = value.toString();
        if (status != last && (status == "init" || status == "run" || status == "stop")) {
            last = status;
            reports.append(status);
        }
    }
    return reports;
}

bool WriteAll(int fd, const QByteArray& bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;  // libFuzzer's time-out alarm; the input goes in whole
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<int>(n);
    }
    return true;
}

int Connect(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "no socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof(addr.sun_path), "socket path too long");
    path.copy(addr.sun_path, path.size());
    int ret;
    do {
        ret = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (ret < 0 && errno == EINTR);
    FUZZ_CHECK(ret == 0, "cannot reach the server");
    return fd;
}

// One private folder per process for the server's socket: no fixed name shared with other runs.
const std::string& SocketPath()
{
    static const std::string path = [] {
        char dir[] = "/tmp/statuslink-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temp folder");
        static std::string folder = dir;
        std::atexit([] {
            ::unlink((folder + "/status").c_str());
            ::rmdir(folder.c_str());
        });
        return folder + "/status";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "statuslink_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    QList<QByteArray> pieces;
    QByteArray whole;
    for (const std::string& piece : fuzz::SplitMessages(data, size)) {
        pieces.append(QByteArray(piece.data(), static_cast<int>(piece.size())));
        whole += pieces.back();
    }

    QByteArray rest = whole;
    const QList<QByteArray> atOnce = AppMessage::TakeMessages(rest);
    FUZZ_CHECK(rest.isEmpty() || rest.startsWith('{'), "left in the buffer: %s", rest.constData());
    QByteArray kept;
    for (const QByteArray& m : atOnce) {
        kept += m;
    }
    FUZZ_CHECK(WithoutBlanks(kept + rest) == WithoutBlanks(whole), "the splitter lost or added bytes");

    QByteArray buffer;
    QList<QByteArray> inPieces;
    for (const QByteArray& piece : pieces) {
        buffer += piece;
        inPieces += AppMessage::TakeMessages(buffer);
    }
    FUZZ_CHECK(buffer == rest, "the unfinished rest depends on how the stream was cut");
    FUZZ_CHECK(Objects(inPieces) == Objects(atOnce), "the objects depend on how the stream was cut");

    QStringList reports;
    {
        ConnServer server(SocketPath(), nullptr);
        FUZZ_CHECK(server.ServerStart() == 0, "the server does not listen");
        QObject::connect(&server, &ConnServer::AppInited, [&] { reports.append("init"); });
        QObject::connect(&server, &ConnServer::AppRunning, [&] { reports.append("run"); });
        QObject::connect(&server, &ConnServer::AppStoped, [&] { reports.append("stop"); });
        const int fd = Connect(SocketPath());
        std::thread writer([fd, &pieces] {
            for (const QByteArray& piece : pieces) {
                if (!WriteAll(fd, piece)) {
                    break;
                }
            }
            ::shutdown(fd, SHUT_WR);
        });
        // Runs the server until the connection it took has been read to its end and let go.
        bool gone = false;
        auto* listener = server.findChild<QLocalServer*>();
        FUZZ_CHECK(listener != nullptr, "no listener");
        QObject::connect(listener, &QLocalServer::newConnection, [&] {
            // Runs after the server's own handler has taken the connection.
            for (QLocalSocket* conn : listener->findChildren<QLocalSocket*>()) {
                QObject::connect(conn, &QObject::destroyed, [&] { gone = true; });
            }
        });
        while (!gone) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        writer.join();
        ::close(fd);
    }
    // Above the pending limit the server drops an unfinished message, and where that happens
    // depends on how the reads were cut; below it, every complete message is read as sent.
    if (whole.size() <= ConnServer::MAX_PENDING_BYTES) {
        const QStringList expected = ExpectedReports(atOnce);
        FUZZ_CHECK(reports == expected, "reported %s, sent %s", reports.join(",").toUtf8().constData(),
                   expected.join(",").toUtf8().constData());
    }
    return 0;
}
