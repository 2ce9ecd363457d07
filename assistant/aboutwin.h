#ifndef TAVLIO_ASSISTANT_ABOUTWIN_H
#define TAVLIO_ASSISTANT_ABOUTWIN_H

#include <QWidget>

#include "serproedit.h"

namespace Ui {
class AboutWin;
}

// The about page of the main window, with a second view that shows the service agreement.
class AboutWin : public QWidget {
    Q_OBJECT
public:
    explicit AboutWin(QWidget* parent);
    ~AboutWin() override;

public slots:
    void ShowSerProWin();
    void BackToAboutWin();

private:
    void InitUi();
    void InitConnect() const;

    Ui::AboutWin* mUi;
    SerProEdit mSerProEdit;
};

#endif
