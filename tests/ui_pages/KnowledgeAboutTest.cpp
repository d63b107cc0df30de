/*
 * Checks the knowledge page and the about page against the shipped resources and against folders
 * the tests empty or damage. The knowledge tests follow the link between search text, listed rows,
 * remembered choice and the article on display, where the choice outlives a search that hides it
 * but not a hiding of the page. The about tests work on a private copy of the licence, since they
 * overwrite it, and hide and show the page to have it read again. The last test ties the two
 * together by comparing the links in the shipped page with the articles the library loads.
 */
#include "PagesTestSupport.h"

#include "base/TextRules.h"
#include "model/KnowledgeLibrary.h"
#include "ui/AboutView.h"
#include "ui/KnowledgeView.h"
#include "ui/MarkdownBody.h"

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QSplitter>
#include <QTest>

#include <sys/stat.h>

namespace {

class KnowledgeViewTest : public PagesTest {
protected:
    // The view is built on a reference to the library, so the library is declared first and, by
    // the reverse order of destruction, outlives it.
    std::unique_ptr<KnowledgeLibrary> library;
    std::unique_ptr<KnowledgeView> view;

    void TearDown() override {
        // The widget goes before the base teardown runs, so it does not outlast what the base
        // fixture set up.
        view.reset();
        PagesTest::TearDown();
    }
    void showPage(const QString& resourceFolder = resources()) {
        library = std::make_unique<KnowledgeLibrary>(resourceFolder);
        view = std::make_unique<KnowledgeView>(*library);
        view->resize(1000, 700);
        view->show();
    }
    QStringList listedTitles() const {
        QStringList titles;
        for (int i = 0; i < view->list()->count(); ++i) titles.append(view->list()->item(i)->text());
        return titles;
    }
    // Replaces the search as a user would: select all, Backspace, then one commit of the whole
    // text. An empty argument stops after the Backspace and so means clearing the search. The
    // assertion at the end leaves only this helper, not the calling test.
    void typeSearch(const QString& text) {
        view->searchField()->setFocus();
        view->searchField()->selectAll();
        QTest::keyClick(view->searchField(), Qt::Key_Backspace);
        if (text.isEmpty()) return;
        // Typed through the input method, as Chinese text is.
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(view->searchField(), &commit);
        ASSERT_EQ(view->search(), text);
    }
    // Gives -1 for a title that is not listed, which as a current row would mean no choice at all.
    int row(const QString& title) const { return int(listedTitles().indexOf(title)); }
};

TEST_F(KnowledgeViewTest, ShippedArticlesFirstShownWithNoRowHighlighted) {
    showPage();
    const QList<KnowledgeArticle>& articles = library->articles();
    ASSERT_GE(articles.size(), 2);
    EXPECT_EQ(view->countLine()->text(), u"原项目资料 · "_s + QString::number(articles.size()) + u" 篇 · 可离线阅读");
    EXPECT_EQ(view->list()->count(), articles.size());
    // The first article is displayed as a default and not as a choice, so the detail pane is
    // filled while the list has no selected row.
    EXPECT_TRUE(view->list()->selectedItems().isEmpty());
    ASSERT_TRUE(view->showsArticle());
    EXPECT_EQ(view->detailTitle()->text(), articles.first().title);
    EXPECT_EQ(view->detailTitle()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->detailBody()->text(), articles.first().content);
    EXPECT_EQ(view->searchField()->placeholderText(), u"搜索话题与关键词");
    EXPECT_EQ(view->searchField()->width(), 230);
    EXPECT_EQ(view->list()->minimumWidth(), 245);
    EXPECT_EQ(view->list()->maximumWidth(), 340);
    EXPECT_GE(view->splitter()->widget(1)->minimumWidth(), 320);
    for (int i = 0; i < view->list()->count(); ++i) {
        const QString category = view->list()->item(i)->data(KnowledgeView::itemCategoryRole).toString();
        // Rows keep the order of the library, which lets row i be compared with article i. Only
        // the category "knowledge" has its own label; any other value falls under the second one.
        EXPECT_EQ(category, articles[i].category == u"knowledge" ? u"关系知识"_s : u"沟通与工具"_s);
    }
}

TEST_F(KnowledgeViewTest, SearchIgnoresCaseAndKeepsTheChoiceWhileFilteredOut) {
    showPage();
    const QList<KnowledgeArticle>& articles = library->articles();
    // The distance from the start is the article's index, or the size of the list when nothing was
    // found, which the assertion below rules out before the index is used.
    const qsizetype mbti =
        std::find_if(articles.cbegin(), articles.cend(), [](const KnowledgeArticle& a) { return a.title.contains(u"MBTI"); }) -
        articles.cbegin();
    ASSERT_LT(mbti, articles.size());

    // Lower-case letters find the upper-case title.
    typeSearch(u"mbti"_s);
    ASSERT_GE(view->list()->count(), 1);
    EXPECT_TRUE(listedTitles().contains(articles[mbti].title));
    // A match may lie in the content alone, so both fields are examined rather than the title
    // only.
    for (const KnowledgeArticle& a : KnowledgeView::filtered(articles, u"mbti"_s))
        EXPECT_TRUE(text::containsIgnoringCase(a.title, u"MBTI") || text::containsIgnoringCase(a.content, u"MBTI"));
    // Fewer rows than articles shows that the search removed something; the checks above would
    // also hold for an unfiltered list.
    EXPECT_LT(view->list()->count(), articles.size());

    // Choose the last article, then hide it by a search it does not match.
    typeSearch(QString());
    const KnowledgeArticle chosen = articles.last();
    view->list()->setCurrentRow(row(chosen.title));
    EXPECT_EQ(view->detailTitle()->text(), chosen.title);
    EXPECT_EQ(view->selection(), chosen.id);

    const QString other = articles[mbti].title;
    typeSearch(u"mbti"_s);
    // The scenario needs a chosen article that the search hides. If the last shipped article ever
    // came to match, the test stops here instead of failing on misleading checks below.
    ASSERT_FALSE(KnowledgeView::filtered({chosen}, u"mbti"_s).size());
    // While the choice is hidden, the first match stands in for it on display, but selection()
    // still reports the chosen id and no row is highlighted.
    EXPECT_EQ(view->detailTitle()->text(), view->list()->item(0)->text());
    EXPECT_TRUE(view->list()->selectedItems().isEmpty());
    EXPECT_EQ(view->selection(), chosen.id);
    EXPECT_TRUE(listedTitles().contains(other));

    // Clearing the search brings the chosen row back, and the remembered id is enough to highlight
    // and display it again without a click.
    typeSearch(QString());
    EXPECT_EQ(view->detailTitle()->text(), chosen.title);
    ASSERT_EQ(view->list()->selectedItems().size(), 1);
    EXPECT_EQ(view->list()->selectedItems().first()->text(), chosen.title);

    // Nothing matches: empty list and the no-match text; the count stays the total.
    typeSearch(u"完全不存在的词zzqx"_s);
    EXPECT_EQ(view->list()->count(), 0);
    EXPECT_FALSE(view->showsArticle());
    EXPECT_EQ(view->noMatch()->text(), u"没有找到相关资料，换个关键词试试。");
    EXPECT_EQ(view->countLine()->text(), u"原项目资料 · "_s + QString::number(articles.size()) + u" 篇 · 可离线阅读");

    // A category or an id alone finds nothing.
    EXPECT_TRUE(KnowledgeView::filtered({KnowledgeArticle{u"x/7.md"_s, u"甲"_s, u"tools"_s, u"乙"_s}}, u"tools"_s).isEmpty());
    EXPECT_TRUE(KnowledgeView::filtered({KnowledgeArticle{u"x/7.md"_s, u"甲"_s, u"tools"_s, u"乙"_s}}, u"7.md"_s).isEmpty());
}

TEST_F(KnowledgeViewTest, EveryShowingStartsWithNoSearchAndNoChoice) {
    showPage();
    const QList<KnowledgeArticle>& articles = library->articles();
    // Searching for the full title is meant to leave the last article in row 0. That holds as long
    // as no earlier article contains the same title.
    typeSearch(articles.last().title);
    view->list()->setCurrentRow(0);
    EXPECT_EQ(view->selection(), articles.last().id);
    // Hiding and showing must drop both the search and the choice, so the page falls back to the
    // first article, the same state as on its first showing.
    view->hide();
    view->show();
    EXPECT_EQ(view->searchField()->text(), u"");
    EXPECT_FALSE(view->selection().has_value());
    EXPECT_EQ(view->list()->count(), articles.size());
    EXPECT_TRUE(view->list()->selectedItems().isEmpty());
    EXPECT_EQ(view->detailTitle()->text(), articles.first().title);
}

TEST_F(KnowledgeViewTest, AnEmptyResourceFolderShowsZeroAndTheNoMatchText) {
    QDir().mkpath(home.path() + u"/empty-resources");
    // The folder exists but holds no articles, so the page has to cope with an empty library: a
    // zero count and the no-match text even though nothing was searched.
    showPage(home.path() + u"/empty-resources");
    EXPECT_EQ(view->countLine()->text(), u"原项目资料 · 0 篇 · 可离线阅读");
    EXPECT_EQ(view->list()->count(), 0);
    EXPECT_FALSE(view->showsArticle());
    EXPECT_TRUE(view->noMatch()->isVisible());
}

class AboutViewTest : public PagesTest {
protected:
    QString shipped;  // a copy of the shipped resources the test may change
    std::unique_ptr<AboutView> view;

    void SetUp() override {
        PagesTest::SetUp();
        shipped = home.path() + u"/Resources";
        QDir().mkpath(shipped + u"/upstream");
        // The licence and the page are the only files copied. QFile::copy does not overwrite, so
        // it relies on the target folder having neither file yet.
        for (const QString& name : {u"LICENSE"_s, u"index.html"_s})
            ASSERT_TRUE(QFile::copy(resources() + u"/upstream/" + name, shipped + u"/upstream/" + name));
    }
    void TearDown() override {
        view.reset();
        PagesTest::TearDown();
    }
    QString licencePath() const { return shipped + u"/upstream/LICENSE"; }
    // A file that cannot be opened reads as empty bytes, the same result as an empty file, so
    // callers need a further check to tell the two apart.
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Truncation keeps no tail of a longer earlier licence, and the file is closed when the helper
    // returns, so the bytes are flushed before the page reads them.
    void write(const QByteArray& bytes) {
        QFile f(licencePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QString shownLicence() const { return view->licenceText()->shownText(); }
    // A showing is what makes the page read the licence again; a test that changes the file calls
    // this before looking at the text.
    void revisit() {
        view->hide();
        view->show();
    }
};

TEST_F(AboutViewTest, VersionAndLicenceWithItsHolder) {
    view = std::make_unique<AboutView>(shipped);
    view->show();
    EXPECT_EQ(AboutView::version(), QStringLiteral(TANDRIL_VERSION));
    EXPECT_FALSE(AboutView::version().isEmpty());
    EXPECT_EQ(view->versionLabel()->text(), u"关系分析与对话助手 · "_s + QStringLiteral(TANDRIL_VERSION));
    const QString licence = QString::fromUtf8(read(licencePath()));
    // Both sides have runs of whitespace collapsed, so line breaks and indentation may differ
    // between the file and the display while the words may not.
    EXPECT_EQ(shownLicence().simplified(), licence.simplified());
    EXPECT_TRUE(view->licenceText()->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    EXPECT_EQ(view->ownershipLabel()->text(), u"Ostrel 知识资料版权所有 © 2026 The Tandril authors。");
    // The data-handling text: three paragraphs, the Linux wording.
    EXPECT_EQ(MarkdownBody::paragraphs(view->dataHandling()->text()).size(), 3);
    EXPECT_TRUE(view->dataHandling()->text().contains(u"系统钥匙串"));
}

TEST(AboutOwnership, TheHolderComesFromTheCopyrightLine) {
    const QString unknown = u"Ostrel 知识资料的版权归其作者所有。"_s;
    struct Case {
        QString licence;
        QString notice;
    };
    for (const Case& k : {
             Case{u"MIT License\n\nCopyright (c) 2026 The Tandril authors\n\nPermission…"_s,
                  u"Ostrel 知识资料版权所有 © 2026 The Tandril authors。"_s},
             Case{u"Copyright 2019-2024 Jane Doe  \n"_s, u"Ostrel 知识资料版权所有 © 2019-2024 Jane Doe。"_s},
             Case{u"copyright © 2020, 2021 甲乙工作室"_s, u"Ostrel 知识资料版权所有 © 2020, 2021 甲乙工作室。"_s},
             // A year with nobody after it names no one; the next line is not a holder.
             Case{u"Copyright (c) 2026\nPermission is hereby granted"_s, unknown},
             Case{u"MIT License\nno notice here"_s, unknown},
         })
        EXPECT_EQ(AboutView::ownershipNotice(k.licence), k.notice) << k.licence.toStdString();
    // No licence text at all gives the same notice as a licence without a holder.
    EXPECT_EQ(AboutView::ownershipNotice(std::nullopt), unknown);
}

TEST_F(AboutViewTest, AnUnreadableLicenceShowsTheFallbackUntilItIsBack) {
    const QByteArray original = read(licencePath());
    view = std::make_unique<AboutView>(shipped);
    view->show();
    const QString full = shownLicence();

    // Each case replaces the good licence with something unusable, and the loop then restores it.
    // The name goes into the failure trace, since the same assertions run for all of them.
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const QString path = licencePath();
    for (const Case& k : {
             Case{"missing", [&] { QFile::remove(path); }},
             Case{"invalid UTF-8", [&] { write(QByteArray("MIT License\n\xff\xfe broken\n")); }},
             Case{"a lone surrogate", [&] { write(QByteArray("Copyright (c) 2026 X \xed\xa0\x80\n")); }},
             Case{"over 256 KiB", [&] { write(QByteArray(256 * 1024 + 1, 'a')); }},
             Case{"a FIFO",
                  [&] {
                      // mkfifo fails if the name is taken, so the file goes first. Opening a FIFO
                      // for reading normally waits for a writer, and none exists here, so a page
                      // that simply opened the path would hang the test.
                      QFile::remove(path);
                      ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
                  }},
             Case{"a folder",
                  [&] {
                      // A folder can only be created once the file of that name is gone.
                      QFile::remove(path);
                      QDir().mkpath(path);
                  }},
         }) {
        SCOPED_TRACE(k.name);
        k.damage();
        revisit();
        EXPECT_EQ(shownLicence(), AboutView::licenceFallback());
        EXPECT_EQ(view->ownershipLabel()->text(), u"Ostrel 知识资料的版权归其作者所有。");

        // The two removals cover all the cases: the first deals with the folder, the second with a
        // plain file or the FIFO. The path must be free before the original is written, because
        // opening a folder for writing fails and opening a FIFO for writing would wait for a
        // reader.
        QDir(path).removeRecursively();
        QFile::remove(path);
        write(original);
        // The fallback must not stick: the next showing after the file is back gives the full text
        // again.
        revisit();
        EXPECT_EQ(shownLicence(), full);
    }
    // Exactly at the limit still reads.
    write(QByteArray(256 * 1024, 'a'));
    revisit();
    // The bytes are plain ASCII, one character each, so 262144 bytes must show as 262144
    // characters with nothing cut off.
    EXPECT_EQ(text::length(shownLicence()), 256 * 1024);
}

TEST_F(AboutViewTest, TheProjectLinkOpensTheShippedPageWhichListsEveryArticle) {
    // Has to exist before the link is activated, as it collects the addresses that the page asks
    // to open.
    OpenedUrls opened;
    view = std::make_unique<AboutView>(resources());
    view->show();
    EXPECT_EQ(view->projectLink()->text().contains(u"Ostrel原项目"), true);
    // The signal is emitted directly in place of a mouse click on the link text.
    Q_EMIT view->projectLink()->linkActivated(u"#project"_s);
    ASSERT_EQ(opened.urls.size(), 1);
    const QUrl url = opened.urls.first();
    EXPECT_TRUE(url.isLocalFile());
    // Canonical paths resolve symbolic links and dots, so two spellings of the same file compare
    // equal.
    EXPECT_EQ(QFileInfo(url.toLocalFile()).canonicalFilePath(),
              QFileInfo(resources() + u"/upstream/index.html").canonicalFilePath());

    // The page names and links every article the library loads.
    const QString page = QString::fromUtf8(read(url.toLocalFile()));
    const KnowledgeLibrary library(resources());
    ASSERT_FALSE(library.articles().isEmpty());
    QStringList linked;
    const QRegularExpression href(u"href=\"references/([^\"]+)\""_s);
    // The captured part is what follows "references/", which has the form of an article id:
    // href="references/x/7.md" gives x/7.md.
    for (auto it = href.globalMatch(page); it.hasNext();) linked.append(it.next().captured(1));
    QStringList ids;
    for (const KnowledgeArticle& a : library.articles()) ids.append(a.id);
    // The page may list articles in another order than the library, so both lists are sorted.
    // Duplicates are kept, so an article linked twice fails the comparison just as a missing one
    // does.
    linked.sort();
    ids.sort();
    EXPECT_EQ(linked, ids);
}

}  // namespace
