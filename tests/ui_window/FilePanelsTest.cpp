// The store's file panels as the user meets them: Qt's own dialog in Chinese
// with the store's whole message readable above the files, opening in the
// home folder or in the folder last used for the same kind of file.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "ui/ScreenFit.h"
#include "ui/SystemFilePanels.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>

#include <functional>

namespace {

const QString backupMessage = u"包含全部咨询、草稿、口吻、记忆和待发文字附件。不含账号密钥或原始聊天资料库，请妥善保管。"_s;

class FilePanelsTest : public WindowTest {
protected:
    std::shared_ptr<SystemFilePanels> system = std::make_shared<SystemFilePanels>();

    void TearDown() override {
        // Qt's Chinese texts stay with the suite that loads them.
        delete QCoreApplication::instance()->findChild<QTranslator*>(u"qtTranslation"_s, Qt::FindDirectChildrenOnly);
        WindowTest::TearDown();
    }

    std::unique_ptr<AppStore> makeSystemStore() {
        AppStoreSetup setup = storeSetup();
        setup.services.panels = system;
        return std::make_unique<AppStore>(std::move(setup));
    }

    struct Seen {
        bool opened = false;
        QString directory;
        QString message;
        bool messageReadable = false;
        QString title;
        bool native = true;
    };

    // Runs `act` on the next file panel once it is shown, after noting what
    // it shows; `open` returns when the panel has closed.
    Seen onNextPanel(const std::function<void()>& open, const std::function<void(QFileDialog&)>& act) {
        Seen seen;
        QTimer poll;
        poll.setInterval(10);
        QElapsedTimer waited;
        waited.start();
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog && !dialog->isVisible()) return;
            if (!dialog) {
                // Some other modal window: close it rather than hang the suite.
                if (QWidget* other = QApplication::activeModalWidget(); other && waited.elapsed() > 30000) other->close();
                return;
            }
            poll.stop();
            seen.opened = true;
            seen.directory = dialog->directory().absolutePath();
            seen.title = dialog->windowTitle();
            seen.native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
            if (const auto* label = dialog->findChild<QLabel*>(u"panelMessage"_s)) {
                seen.message = label->text();
                // Shown whole: visible, wrapped inside the dialog, tall enough for its lines.
                const QRect inDialog(label->mapTo(dialog, QPoint(0, 0)), label->size());
                seen.messageReadable = label->isVisible() && label->wordWrap() && dialog->rect().contains(inDialog) &&
                                       label->height() >= label->heightForWidth(label->width());
            }
            act(*dialog);
        });
        poll.start();
        open();
        poll.stop();
        return seen;
    }
    static void choose(QFileDialog& dialog, const QString& path) {
        dialog.selectFile(path);
        static_cast<QDialog&>(dialog).accept();  // the dialog's own check of the name runs
    }
};

TEST_F(FilePanelsTest, BackupWarningIsReadableInFullAndPanelsKeepTheirKindsFolder) {
    TandrilApplication::loadQtTranslation(*QCoreApplication::instance());
    auto store = makeSystemStore();
    store->newConversation();
    const QString backups = home.path() + u"/备份"_s;
    ASSERT_TRUE(QDir().mkpath(backups));

    // First backup: the home folder, the whole warning above the files, a Chinese dialog.
    Seen seen =
        onNextPanel([&] { store->exportBackup(); }, [&](QFileDialog& d) { choose(d, backups + u"/Tandril-完整备份.json"_s); });
    ASSERT_TRUE(seen.opened);
    EXPECT_FALSE(seen.native);
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());
    EXPECT_EQ(seen.message, backupMessage);
    EXPECT_TRUE(seen.messageReadable);
    EXPECT_FALSE(seen.title.contains(u"请妥善保管"_s)) << seen.title;
    EXPECT_EQ(seen.title, u"另存为"_s);
    EXPECT_TRUE(QFile::exists(backups + u"/Tandril-完整备份.json"_s));
    EXPECT_EQ(store->notice(), u"完整备份已导出。"_s);

    // Restoring (the same kind) starts where the backup went; cancelled, nothing changes.
    store->setNotice(std::nullopt);
    seen = onNextPanel([&] { store->prepareRestoreBackup(); }, [](QFileDialog& d) { d.reject(); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.directory, backups);
    EXPECT_EQ(seen.message, u"选择Tandril完整备份。核对记录数量后才会替换现有咨询。"_s);
    EXPECT_FALSE(store->showRestoreConfirmation());
    EXPECT_FALSE(store->notice());
    EXPECT_FALSE(store->error());

    // Another kind (the Markdown export, the text import) still opens at home.
    seen = onNextPanel([&] { store->exportCurrent(); }, [](QFileDialog& d) { d.reject(); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());
    EXPECT_EQ(seen.message, u"导出包含关系背景和对话文字，请选择合适的保存位置。"_s);
    seen = onNextPanel([&] { store->importText(); }, [](QFileDialog& d) { d.reject(); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());

    // A cancelled panel does not move its kind's folder; a folder that is gone falls back to home.
    seen = onNextPanel([&] { store->exportBackup(); }, [](QFileDialog& d) { d.reject(); });
    EXPECT_EQ(seen.directory, backups);
    ASSERT_TRUE(QDir(backups).removeRecursively());
    seen = onNextPanel([&] { store->exportBackup(); }, [](QFileDialog& d) { d.reject(); });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());
}

// A name typed without an extension is saved with its kind's: the restore
// panel shows JSON files only, and would not offer a backup saved without.
TEST_F(FilePanelsTest, ANameTypedWithoutAnExtensionIsSavedWithItsKinds) {
    auto store = makeSystemStore();
    store->profileBinding(ProfileField::Alias).set(u"小林"_s);
    const QString folder = home.path() + u"/保存"_s;
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto saveAs = [&](const std::function<void()>& save, const QString& typed) {
        return onNextPanel(save,
                           [&](QFileDialog& d) {
                               d.setDirectory(folder);
                               auto* name = d.findChild<QLineEdit*>(u"fileNameEdit"_s);
                               ASSERT_TRUE(name);
                               seen::retype(name, typed);
                               QTest::keyClick(name, Qt::Key_Return);
                           })
            .opened;
    };
    struct Case {
        const char* name;
        std::function<void()> save;
        QString typed, written;
    } cases[] = {
        {"backup", [&] { store->exportBackup(); }, u"我的备份"_s, u"我的备份.json"_s},
        {"export", [&] { store->exportCurrent(); }, u"小林笔记"_s, u"小林笔记.md"_s},
        {"export with its own extension", [&] { store->exportCurrent(); }, u"小林.txt"_s, u"小林.txt"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(saveAs(c.save, c.typed));
        EXPECT_TRUE(QFileInfo::exists(folder + u'/' + c.written)) << QDir(folder).entryList(QDir::Files).join(u", "_s);
    }
}

// In a Chinese locale the list speaks Chinese in every column, the kind of a
// folder included, and its columns show their texts whole.
TEST_F(FilePanelsTest, TheListSpeaksChineseAndItsColumnsAreWhole) {
    // The system's locale here is the test machine's (C.UTF-8 in CI): the
    // application's own set-up makes the panel Chinese.
    const QLocale saved;
    const auto restore = qScopeGuard([&] { QLocale::setDefault(saved); });
    TandrilApplication::configure(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    const QString files = home.path() + u"/资料"_s;
    ASSERT_TRUE(QDir().mkpath(files + u"/照片"_s));
    for (const QString& name : {u"聊天记录.txt"_s, u"笔记.md"_s}) {
        QFile f(files + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("你好\n");
    }
    QWidget parent;
    parent.resize(1260, 850);
    system->setParentWindow(&parent);
    auto store = makeSystemStore();

    QStringList kinds, headers, cut, dates;
    bool fits = false, inside = false;
    const Seen seen = onNextPanel(
        [&] { store->importText(); },
        [&](QFileDialog& d) {
            d.setDirectory(files);
            auto* view = d.findChild<QTreeView*>(u"treeView"_s);
            ASSERT_TRUE(view);
            QAbstractItemModel* model = view->model();
            const QModelIndex folder = view->rootIndex();
            // The entries come in from a worker; then the columns are fitted.
            const auto whole = [&] {
                QHeaderView* header = view->header();
                int total = 0;
                cut.clear();
                for (int c = 0; c < header->count(); ++c) {
                    if (header->isSectionHidden(c)) continue;
                    total += header->sectionSize(c);
                    if (header->sectionSize(c) < static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(c) ||
                        header->sectionSize(c) < header->sectionSizeHint(c))
                        cut << model->headerData(c, Qt::Horizontal).toString();
                }
                fits = total <= view->viewport()->width();
                return model->rowCount(folder) == 3 && cut.isEmpty() && fits;
            };
            waitUntil(whole, 10000);
            for (int c = 0; c < model->columnCount(folder); ++c) headers << model->headerData(c, Qt::Horizontal).toString();
            for (int r = 0; r < model->rowCount(folder); ++r) {
                kinds << model->index(r, 2, folder).data().toString();
                const QFileInfo file(files + u'/' + model->index(r, 0, folder).data().toString());
                const QString shown = model->index(r, 3, folder).data().toString();
                if (shown != QLocale(QLocale::Chinese, QLocale::China).toString(file.lastModified(), QLocale::ShortFormat) ||
                    shown.contains(QRegularExpression(u"[A-Za-z]"_s)))
                    dates << shown;
            }
            inside = ScreenFit::room(d.screen()).contains(d.frameGeometry());
            d.reject();
        });
    ASSERT_TRUE(seen.opened);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(u", "_s);
    EXPECT_TRUE(fits);
    EXPECT_TRUE(inside);
    ASSERT_EQ(kinds.size(), 3);
    EXPECT_TRUE(kinds.contains(u"文件夹"_s)) << kinds.join(u", "_s);
    EXPECT_TRUE(dates.isEmpty()) << "dates not in Chinese form: " << dates.join(u", "_s);
    // Chinese, around a name such as "Markdown" at most.
    for (const QString& text : headers + kinds) EXPECT_TRUE(text.contains(QRegularExpression(u"\\p{Han}"_s))) << text;
}

TEST_F(FilePanelsTest, FolderPanelRemembersTheFolderItShowed) {
    const QString transcripts = home.path() + u"/导出/聊天"_s;
    ASSERT_TRUE(QDir().mkpath(transcripts));
    const OpenPanelRequest request{u"选择已整理的聊天记录文件夹。"_s, {}, false, true};
    QList<QString> chosen;
    Seen seen = onNextPanel([&] { chosen = system->chooseToOpen(request); },
                            [&](QFileDialog& d) {
                                d.setDirectory(home.path() + u"/导出"_s);
                                choose(d, transcripts);
                            });
    ASSERT_TRUE(seen.opened);
    EXPECT_EQ(seen.directory, QDir(home.path()).absolutePath());
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.first(), transcripts);
    seen = onNextPanel([&] { chosen = system->chooseToOpen(request); }, [](QFileDialog& d) { d.reject(); });
    EXPECT_EQ(seen.directory, home.path() + u"/导出"_s);
    EXPECT_TRUE(chosen.isEmpty());
}

}  // namespace
