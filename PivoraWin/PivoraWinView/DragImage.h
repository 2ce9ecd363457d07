#ifndef PIVORA_DRAGIMAGE_H
#define PIVORA_DRAGIMAGE_H

#include <QDialog>

// The small picture that follows the cursor while a file is dragged out of the phone.
class DragImage : public QDialog {
    Q_OBJECT
public:
    explicit DragImage(QWidget* parent = nullptr);
    ~DragImage() override;
};

#endif  // PIVORA_DRAGIMAGE_H
