#pragma once

// The knowledge page: the shipped articles with a search over titles and
// texts, a list beside the selected article. The chosen article is kept apart
// from the list's own selection, so a search that hides it never loses it.
// Search and choice start afresh each time the page is shown.

#include "records/Records.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class KnowledgeLibrary;
class MarkdownBody;
class QLabel;
class QLineEdit;
class QListWidget;
class QScrollArea;
class QSplitter;
class QStackedWidget;

class KnowledgeView : public QWidget {
    Q_OBJECT

public:
    explicit KnowledgeView(const KnowledgeLibrary& library, QWidget* parent = nullptr);

    // Articles in library order whose title or content holds the search,
    // case-insensitively; all of them for an empty search.
    static QList<KnowledgeArticle> filtered(const QList<KnowledgeArticle>& articles, const QString& search);
    static QString categoryLabel(const QString& category);

    const QString& search() const { return m_search; }
    const std::optional<QString>& selection() const { return m_selection; }
    // The article the detail shows, if any.
    std::optional<KnowledgeArticle> selected() const;

    QLabel* countLine() const { return m_count; }
    QLineEdit* searchField() const { return m_searchField; }
    QListWidget* list() const { return m_list; }
    QSplitter* splitter() const { return m_splitter; }
    QLabel* detailTitle() const { return m_title; }
    MarkdownBody* detailBody() const { return m_body; }
    QLabel* noMatch() const { return m_noMatch; }
    // Whether the detail shows an article (else the no-match text).
    bool showsArticle() const;

    static constexpr int itemIDRole = Qt::UserRole;
    static constexpr int itemCategoryRole = Qt::UserRole + 1;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setSearch(const QString& text);
    void rebuildList();
    void showHighlight();
    void showDetail();
    void listSelectionChanged();

    const KnowledgeLibrary& m_library;
    QString m_search;
    std::optional<QString> m_selection;
    QList<KnowledgeArticle> m_filtered;
    bool m_rebuilding = false;

    QLabel* m_count = nullptr;
    QLineEdit* m_searchField = nullptr;
    QSplitter* m_splitter = nullptr;
    QListWidget* m_list = nullptr;
    QScrollArea* m_detail = nullptr;
    QStackedWidget* m_detailStack = nullptr;
    QLabel* m_title = nullptr;
    MarkdownBody* m_body = nullptr;
    QLabel* m_noMatch = nullptr;
    std::optional<QString> m_shownID;
};
