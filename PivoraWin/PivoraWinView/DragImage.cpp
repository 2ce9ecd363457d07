#include "DragImage.h"

#include <QVariant>

DragImage::DragImage(QWidget* parent) : QDialog(parent)
{
    setObjectName("DragImage");
    setFixedSize(50, 50);
    setStyleSheet("border-image:url(:/res/drag);");
    setWindowTitle("Dialog");
    // A tool window: no task-bar entry and no focus taken from the mirror window during the drag.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setProperty("useStyleWindowManager", QVariant(false));
}

DragImage::~DragImage() = default;
