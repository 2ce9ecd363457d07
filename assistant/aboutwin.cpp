// Builds a two-page widget on top of its form: page 0 of aboutStack holds the about details, page
// 1 the service agreement in mSerProEdit. The constructor loads the form first, because InitUi and
// InitConnect both work on the widgets setupUi creates. From then on, clicks drive it: proBtn and
// proBackBtn switch the stack between the pages, and abtBackBtn calls the main window.
#define LOG_TAG "TAVLIO"
#include "aboutwin.h"

#include <QScrollBar>

#include "windowstyle.h"
#include "logger.h"
#include "tavlwin.h"
#include "ui_aboutwin.h"

namespace {
const char* const FONT_FAMILY = "Noto Sans CJK SC";
const char* const LABEL_STYLE = "color: #1F1F1F;";
const char* const ABOUT_HEADING =
    "<div style=\"font-family:'Noto Sans CJK SC'; color:#1F1F1F; letter-spacing:1px;\">"
    "<p style=\"float:left; font-size:24px; font-weight:bold; height:30px; margin-top:0px; margin-bottom:0.3px;\">Tavlio助手</p>"
    "<p style=\"float:left; font-size:14px; height:20px; margin-top:0px; margin-bottom:11px;\">版本1.0</p>"
    "</div>";
}

AboutWin::AboutWin(QWidget* parent) : QWidget(parent), mUi(new Ui::AboutWin)
{
    mUi->setupUi(this);
    mUi->abtBackBtn->setFocusPolicy(Qt::NoFocus);
    mUi->proBackBtn->setFocusPolicy(Qt::NoFocus);
    mUi->proBtn->setFocusPolicy(Qt::NoFocus);
    InitUi();
    InitConnect();
    setProperty("useStyleWindowManager", false);
}

AboutWin::~AboutWin()
{
    // Frees the struct of widget pointers, not the widgets. mSerProEdit is a member and also a Qt
    // child of protocal; members are destroyed before the QWidget base deletes its children, so it
    // has left its parent by then and is not deleted twice.
    delete mUi;
}


void AboutWin::InitUi()
{
    mUi->abtLogo->setAlignment(Qt::AlignHCenter);
    mUi->abtName->setAlignment(Qt::AlignHCenter);
    // The page takes the stack's size only once shown; the stack has it from the form.
    QWidget* stack = mUi->aboutStack;
    // Centres the button across the stack and keeps its y: a stack 628 wide and a button 100 wide
    // give x = 264.
    mUi->proBtn->move((stack->width() - mUi->proBtn->width()) / 2, mUi->proBtn->y());

    struct LabelFont {
        QWidget* widget;
        int pixelSize;
        int weight;
        bool styled;
    };
    const LabelFont fonts[] = {
        {mUi->abtTitle, 32, 75, true}, {mUi->proTiltle, 32, 75, true}, {mUi->abtName, 24, 75, true},
        {mUi->abtVersion, 14, 50, true}, {mUi->proBtn, 14, 50, false},
    };
    for (const LabelFont& f : fonts) {
        f.widget->setFont(FontStyle(FONT_FAMILY, f.pixelSize, f.weight, 0.7));
        if (f.styled) {
            f.widget->setStyleSheet(LABEL_STYLE);
        }
    }
    for (QLabel* title : {mUi->abtTitle, mUi->proTiltle, mUi->abtName}) {
        FitLabelToText(*title);
    }

    mSerProEdit.setParent(mUi->protocal);
    mSerProEdit.move(20, 17);
    mSerProEdit.setFixedSize(588, 351);
    // setHtml replaces the whole document, so it has to come before the splitter is inserted at
    // the end.
    mSerProEdit.setHtml(ABOUT_HEADING);
    QTextCursor cursor(mSerProEdit.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertHtml("<img style='float:left' src=':/tavl/splitter'><br>");
    mSerProEdit.InitUi(":/tavl/serProtocal");
}

void AboutWin::InitConnect() const
{
    connect(mUi->proBtn, &QPushButton::clicked, this, &AboutWin::ShowSerProWin);
    // With a parent of another class the cast gives null and abtBackBtn is not connected here.
    if (auto* main = qobject_cast<TavlWin*>(parentWidget())) {
        connect(mUi->abtBackBtn, &QPushButton::clicked, main, &TavlWin::CloseAboutWin);
    }
    connect(mUi->proBackBtn, &QPushButton::clicked, this, &AboutWin::BackToAboutWin);
}

void AboutWin::ShowSerProWin()
{
    // Dropping the old cursor and scroll position before the page is switched makes the agreement
    // open at its top each time.
    QTextCursor cursor = mSerProEdit.textCursor();
    cursor.movePosition(QTextCursor::Start);
    mSerProEdit.setTextCursor(cursor);
    mSerProEdit.verticalScrollBar()->setValue(0);
    mUi->aboutStack->setCurrentIndex(1);
    LOG_DEBUG("Tavlio show service protocal page.");
}

void AboutWin::BackToAboutWin()
{
    mUi->aboutStack->setCurrentIndex(0);
    LOG_DEBUG("Tavlio back to about page.");
}
