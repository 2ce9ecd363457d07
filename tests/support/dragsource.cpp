// A file manager's part in a drag: a small window that starts an X drag-and-drop of the file named
// on its command line when the left button is pressed on it, as dragging a file's icon does. It
// prints "action copy" when the window under the pointer takes the drag, so that a test lets go
// only then.
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

namespace {

class FileIcon : public QLabel {
public:
    explicit FileIcon(const QString& path) : QLabel(path), mPath(path)
    {
        setWindowTitle("file");
        setFixedSize(160, 80);
        setAlignment(Qt::AlignCenter);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton) {
            return;
        }
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(mPath)});
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
            if (action == Qt::CopyAction) {
                std::printf("action copy\n");
                std::fflush(stdout);
            }
        });
        drag->exec(Qt::CopyAction);
    }

private:
    QString mPath;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        return 2;
    }
    FileIcon icon(QString::fromLocal8Bit(argv[1]));
    icon.move(40, 40);
    icon.show();
    return app.exec();
}
