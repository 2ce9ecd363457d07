// Shows a compiled-in HTML document as read-only text whose web addresses can be clicked. InitUi
// passes the file's text through ProcessHtmlLinkUrl, which wraps addresses in anchors, inserts the
// result and has CollectLinks note where the anchors lie. A mouse release asks LinkAt for the link
// under the pointer and hands it to the desktop. mLinks holds plain text positions, so it must be
// collected again after a change to the document.
#define LOG_TAG "TAVLIO"
#include "serproedit.h"

#include <QDesktopServices>
#include <QFile>
#include <QMouseEvent>
#include <QRegExp>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>

#include "logger.h"
#include "windowstyle.h"

namespace {
// The last class leaves out ? ! : , . and ; so that punctuation right after an address stays
// outside the link.
const char* const LINK_PATTERN = "http[s]{0,1}://[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|]";
}

SerProEdit::SerProEdit(QWidget* parent) : QTextEdit(parent) {}

void SerProEdit::InitUi(const QString& resource)
{
    setReadOnly(true);
    // Its own slim scroll bar, whatever its window's frames were styled with before.
    Restyle(*this, "QTextEdit{background-color:rgba(249,249,249,1);}"
                  "QScrollBar:vertical{width:4px;background:transparent;margin:9px 0px 9px 0px;}"
                  "QScrollBar::handle:vertical{background:rgba(240,240,240,100%);border-radius:2px;min-height:54px;}"
                  "QScrollBar::handle:vertical:hover{background:rgba(240,240,240,100%);border-radius:2px;min-height:54px;}"
                  "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:9px;background:transparent;}"
                  "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}");
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR("File %s open failed.", resource.toUtf8().constData());
        return;
    }
    LOG_DEBUG("File %s open successful.", resource.toUtf8().constData());
    QByteArray bytes = file.readAll();
    // Text from the first zero byte on is dropped: with a zero at index 3, left(3) keeps three
    // bytes; with none, indexOf gives -1 and all bytes are used.
    int zero = bytes.indexOf('\0');
    QString html = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
    int start = toPlainText().length();

    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.setPosition(start);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (!cursor.atBlockStart()) {
        cursor.insertBlock();  // the document begins on a line of its own, below what went before
    }
    cursor.insertHtml(ProcessHtmlLinkUrl(html));
    // Back to the top, so that setTextCursor shows the beginning and not the end of the inserted
    // text.
    cursor.movePosition(QTextCursor::Start);
    cursor.endEditBlock();
    setTextCursor(cursor);
    file.close();
    CollectLinks();
}

QString SerProEdit::ProcessHtmlLinkUrl(const QString& html) const
{
    QRegExp pattern(LINK_PATTERN, Qt::CaseSensitive);
    QString result;
    int from = 0;
    int pos = 0;
    // Text between matches is copied as it is: a first match at 10 of length 20 copies 0 to 9, and
    // the search goes on from 30.
    while ((pos = pattern.indexIn(html, from)) != -1) {
        result += html.mid(from, pos - from);
        result += GetLinkUrl(pattern.cap(0));
        from = pos + pattern.matchedLength();
    }
    result += html.mid(from);
    return result;
}

QString SerProEdit::GetLinkUrl(const QString& url)
{
    return "<a href='" + url + "'><span style='text-decoration:none'>" + url + "</span></a>";
}

// Taken from the document as it is finally laid out, so that a link's range is where it shows.
void SerProEdit::CollectLinks()
{
    mLinks.clear();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isAnchor()) {
                continue;
            }
            QString href = fragment.charFormat().anchorHref();
            int start = fragment.position();
            int end = start + fragment.length();
            // The end is exclusive, so fragments 40 to 45 and 45 to 52 with the same href become
            // 40 to 52.
            if (!mLinks.isEmpty() && mLinks.last().url == href && mLinks.last().end == start) {
                mLinks.last().end = end;  // one link split into fragments by its formatting
            } else {
                mLinks.append({start, end, href});
            }
        }
    }
}

QString SerProEdit::LinkAt(const QPoint& pos) const
{
    int position = cursorForPosition(pos).position();
    QString href = anchorAt(pos);
    for (const UrlElem& link : mLinks) {
        // The end counts as inside, because a point on the right half of the link's last character
        // gives the cursor position after it; the href from anchorAt, empty off a link, keeps
        // neighbouring text out.
        if (link.url == href && link.start <= position && position <= link.end) {
            return link.url;
        }
    }
    return QString();
}

void SerProEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QString url = LinkAt(event->pos());
    if (!url.isEmpty()) {
        QDesktopServices::openUrl(QUrl(url));
    }
    QTextEdit::mouseReleaseEvent(event);
}
