#ifndef NEVRA_UTILS_APPMESSAGE_H
#define NEVRA_UTILS_APPMESSAGE_H

#include <QByteArray>
#include <QList>

// What the cast window program reports to the assistant over the status link.
enum AppStatus : char {
    APP_STATUS_INIT = 0,
    APP_STATUS_RUN = 1,
    APP_STATUS_STOP = 2,
};

// One status message: a compact JSON object {"status":"init"|"run"|"stop"} ({} for anything else),
// sent without framing.
class AppMessage {
public:
    explicit AppMessage(char status);
    const QByteArray& GetAppMsg() const { return mMsg; }

    // The link has no framing, so one read may carry several messages or part of one. Takes every
    // complete top-level JSON object (and any stray text before one, as a chunk of its own, so that it
    // is reported) from the front of the buffer and leaves an unfinished object in it.
    static QList<QByteArray> TakeMessages(QByteArray& buffer);

private:
    QByteArray mMsg;
};

#endif
