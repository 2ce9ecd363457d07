#ifndef TAVLIO_ASSISTANT_SERPROEDIT_H
#define TAVLIO_ASSISTANT_SERPROEDIT_H

#include <QList>
#include <QString>
#include <QTextEdit>

// Read-only view of the compiled-in HTML documents; web addresses become links that open in
// the desktop's browser.
class SerProEdit : public QTextEdit {
    Q_OBJECT
public:
    struct UrlElem {
        int start;
        int end;
        QString url;
    };

    explicit SerProEdit(QWidget* parent = nullptr);
    ~SerProEdit() override = default;

    // Replaces what was loaded before (text in front of it, such as the about page's heading,
    // stays) with the document, its web addresses made links.
    void InitUi(const QString& resource);
    QString ProcessHtmlLinkUrl(const QString& html) const;
    static QString GetLinkUrl(const QString& url);
    // The links of the document as shown: positions in the view's text.
    const QList<UrlElem>& Links() const { return mLinks; }
    // The address of the link under a point of the viewport, or "".
    QString LinkAt(const QPoint& pos) const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void CollectLinks();

    QList<UrlElem> mLinks;
};

#endif
