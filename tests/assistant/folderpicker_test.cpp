// The settings page's folder picker for received files, driven through the file dialog itself:
// a folder that is gone by the time it is checked, one that cannot be written and one reached
// through a symbolic link are each refused with their own box and the dialog opens again; a
// sound folder is kept, and a cancelled dialog changes nothing. Runs in a user and mount
// namespace of its own (unshare -rm): the folder that cannot be written is a read-only mount,
// which refuses writes to every user alike.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "configure.h"
#include "multiscreen.h"
#include "tavmessagebox.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

// What the user does with the next modal window to open: the file dialog or a box.
using Step = std::function<void(QWidget* modal)>;

// The file dialog: the folder put into its name box, then a click on its Choose button, which
// has the dialog check that the folder exists as it does for the user. `onChosen` runs when
// the dialog reports the choice, before it closes.
Step Choose(const std::string& folder, std::function<void()> onChosen = {})
{
    return [=](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY2(dialog != nullptr, folder.c_str());
        QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
        if (onChosen) {
            QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [onChosen] { onChosen(); });
        }
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        QVERIFY(name != nullptr && buttons != nullptr);
        name->setText(QString::fromStdString(folder));
        QPushButton* choose = buttons->button(QDialogButtonBox::Open);
        QVERIFY(choose != nullptr && choose->isEnabled());
        QTest::mouseClick(choose, Qt::LeftButton);
    };
}

Step Cancel()
{
    return [](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        dialog->reject();
    };
}

// A box: its texts are recorded, then its button is pressed.
Step Box(QStringList* shown)
{
    return [=](QWidget* modal) {
        auto* box = qobject_cast<TavMessageBox*>(modal);
        QVERIFY(box != nullptr);
        QStringList texts;
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->isVisibleTo(box) && !label->text().isEmpty()) {
                texts << label->text();
            }
        }
        *shown << texts.join("|");
        for (QPushButton* button : box->findChildren<QPushButton*>()) {
            if (button->isVisibleTo(box) && button->text() == QString::fromUtf8("确定")) {
                button->click();
                return;
            }
        }
        QFAIL("the box has no 确定 button");
    };
}

// Plays the steps, one for each modal window as it opens, while the picker runs in its own
// loops; the poll never blocks, so each window's loop can end as soon as it is answered. A window
// beyond the steps is rejected, so a picker that asks once too often ends and fails the count.
class Player : public QObject {
public:
    explicit Player(std::vector<Step> steps) : mSteps(std::move(steps))
    {
        connect(&mPoll, &QTimer::timeout, this, &Player::Poll);
        mPoll.start(20);
    }
    size_t Done() const { return mDone; }
    size_t Extra() const { return mExtra; }

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible() || modal->property("answered").toBool()) {
            return;
        }
        modal->setProperty("answered", true);
        if (mDone < mSteps.size()) {
            mSteps[mDone++](modal);
            // A step that failed must not leave its window, and the picker, waiting.
            if (QTest::currentTestFailed() && modal->isVisible()) {
                qobject_cast<QDialog*>(modal)->reject();
            }
        } else {
            ++mExtra;
            qobject_cast<QDialog*>(modal)->reject();
        }
    }

    std::vector<Step> mSteps;
    QTimer mPoll;
    size_t mDone = 0;
    size_t mExtra = 0;
};

}  // namespace

class FolderPickerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void RefusalsThenAcceptance();
    void CancelKeepsTheFolder();

private:
    std::unique_ptr<NevraTest::TempDir> mHome;
    std::string mReadOnly;
};

void FolderPickerTest::initTestCase()
{
    mHome = std::make_unique<NevraTest::TempDir>();
    ::setenv("HOME", mHome->Path().c_str(), 1);
    mReadOnly = *mHome / "readonly";
    QVERIFY(::mkdir(mReadOnly.c_str(), 0755) == 0);
    QVERIFY2(::mount("folderpicker", mReadOnly.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0,
             "a read-only mount needs the test's own mount namespace");
}

void FolderPickerTest::cleanupTestCase()
{
    ::umount(mReadOnly.c_str());
}

void FolderPickerTest::RefusalsThenAcceptance()
{
    const std::string gone = *mHome / "gone";
    const std::string real = *mHome / "real";
    const std::string alias = *mHome / "alias";
    QVERIFY(::mkdir(gone.c_str(), 0755) == 0);
    QVERIFY(::mkdir(real.c_str(), 0755) == 0);
    QVERIFY(::symlink(real.c_str(), alias.c_str()) == 0);

    Configure* config = Singleton<Configure>::GetInstance();
    MultiScreen page;
    page.ShowSetView();
    auto* shownPath = page.findChild<QLabel*>("savePath");
    const QString before = shownPath->text();
    QStringList boxes;
    const std::vector<Step> steps = {
        // Removed between the choice and its check.
        Choose(gone, [gone] { ::rmdir(gone.c_str()); }), Box(&boxes),
        Choose(mReadOnly), Box(&boxes),
        Choose(alias), Box(&boxes),
        Choose(real),
    };
    Player player(steps);
    page.findChild<QPushButton*>("change")->click();
    QCOMPARE(player.Done(), steps.size());
    QCOMPARE(player.Extra(), size_t(0));
    const QStringList expected = {
        QString::fromUtf8("选择文件夹不存在，请重新选择"),
        QString::fromUtf8("选择文件夹权限不对，请重新选择"),
        QString::fromUtf8("选择文件夹包含快捷方式，请重新选择"),
    };
    QCOMPARE(boxes, expected);
    QVERIFY(before != QString::fromStdString(real));
    QCOMPARE(shownPath->text(), QString::fromStdString(real));
    QCOMPARE(config->GetSavePath(), real);
}

void FolderPickerTest::CancelKeepsTheFolder()
{
    Configure* config = Singleton<Configure>::GetInstance();
    const std::string kept = *mHome / "kept";
    QVERIFY(::mkdir(kept.c_str(), 0755) == 0);
    config->SetSavePath(kept);
    MultiScreen page;
    page.ShowSetView();
    Player player({Cancel()});
    page.findChild<QPushButton*>("change")->click();
    QCOMPARE(player.Done(), size_t(1));
    QCOMPARE(player.Extra(), size_t(0));
    QCOMPARE(page.findChild<QLabel*>("savePath")->text(), QString::fromStdString(kept));
    QCOMPARE(config->GetSavePath(), kept);
}

QTEST_MAIN(FolderPickerTest)
#include "folderpicker_test.moc"
