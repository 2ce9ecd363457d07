/*
 * Builds the JSON text of one status report and splits received bytes back into such texts. The
 * sender constructs an object and writes its bytes; the receiver hands its collected bytes to the
 * static splitter, which finds where objects end by counting braces and does not check the JSON
 * itself.
 */
#include "appmessage.h"

#include <QJsonDocument>
#include <QJsonObject>

AppMessage::AppMessage(char status)
{
    QJsonObject object;
    switch (status) {
        case APP_STATUS_INIT:
            object.insert("status", "init");
            break;
        case APP_STATUS_RUN:
            object.insert("status", "run");
            break;
        case APP_STATUS_STOP:
            object.insert("status", "stop");
            break;
        default:
            break;
    }
    mMsg = QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The scan state is local, so a leftover object is scanned again from its opening brace on the
// next call. With {"status":"run"}{"sta in the buffer, one message is returned and {"sta stays.
QList<QByteArray> AppMessage::TakeMessages(QByteArray& buffer)
{
    QList<QByteArray> messages;
    int start = 0;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    int i = 0;
    for (; i < buffer.size(); ++i) {
        char c = buffer.at(i);
        if (depth == 0) {
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                if (i == start) {
                    ++start;
                }
                continue;
            }
            if (c != '{') {
                continue;  // stray text; handed out as one chunk when the next object starts
            }
            if (i > start) {
                messages.append(buffer.mid(start, i - start));
            }
            start = i;
            depth = 1;
            inString = false;
            escaped = false;
            continue;
        }
        // Braces inside a string do not count towards the depth, and a quote after a backslash
        // does not end the string.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            messages.append(buffer.mid(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (depth == 0 && start < buffer.size()) {
        // Stray text with no object after it yet.
        messages.append(buffer.mid(start));
        start = buffer.size();
    }
    buffer.remove(0, start);
    return messages;
}
