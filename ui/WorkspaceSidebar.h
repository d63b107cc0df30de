#pragma once

// The window's left column: title, "新建关系", the relationship list, the
// page buttons and the save-status line. A relationship row redraws alone
// when its consultation changes; the list is rebuilt only when entries are
// added, removed or reordered.

#include <QAbstractButton>
#include <QFont>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QUuid>
#include <QWidget>

class AppStore;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
struct Conversation;

// One relationship in the list. It draws its symbol, code name and goal
// itself: a hundred rows of child labels were each built, polished and
// measured before the window could show; drawn, only the rows in view cost.
class RelationshipRow : public QAbstractButton {
    Q_OBJECT

public:
    RelationshipRow(const Conversation& conversation, QWidget* parent = nullptr);

    const QUuid& id() const { return m_id; }
    void update(const Conversation& conversation);
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on);
    // The texts drawn: the code name on its line, the goal under it.
    const QString& title() const { return m_title; }
    const QString& subtitle() const { return m_subtitle; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QUuid m_id;
    bool m_highlighted = false;
    QPixmap m_symbol;
    QString m_title;
    QString m_subtitle;
    QFont m_titleFont;
    QFont m_subtitleFont;
};

class WorkspaceSidebar : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 232;

    explicit WorkspaceSidebar(AppStore& store, QWidget* parent = nullptr);

    QPushButton* newButton() const { return m_newButton; }
    // The rows built so far, top to bottom: the column is built lazily, the
    // first screenful and a margin at once, more as it scrolls or as the
    // focus moves down it.
    QList<RelationshipRow*> rows() const;
    RelationshipRow* row(const QUuid& id) const { return m_rows.value(id); }
    // "privacy", "knowledge", "about"
    QPushButton* navigationButton(const QString& destination) const { return m_navigation.value(destination); }
    QPushButton* settingsButton() const { return m_settings; }
    QPushButton* saveStatusButton() const { return m_saveStatus; }
    static bool isActive(const QPushButton* button);
    // How many times the whole list was rebuilt (a row change does not count).
    int listBuilds() const { return m_listBuilds; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The list's view resized, a row focused: more rows may be due.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPushButton* addNavigationButton(QVBoxLayout* into, const QString& title, const QString& symbol, const QString& destination);
    void rebuildList();
    // Builds the rows down to `count` (at most the list's length).
    void buildRows(qsizetype count);
    // Builds the rows the list's view reaches, and a batch below them.
    void buildToView();
    // A row's height and the space after it; some row must be built.
    int rowPitch() const;
    void refreshRow(const QUuid& id);
    void refreshTabOrder();
    void refreshHighlights();
    void refreshSaveStatus();

    AppStore& m_store;
    QPushButton* m_newButton = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QScrollArea* m_scroll = nullptr;
    // Stands in for the rows not built yet, as tall as they will be.
    QWidget* m_unbuilt = nullptr;
    QHash<QUuid, RelationshipRow*> m_rows;
    QList<QUuid> m_order;  // every entry; the first m_built have rows
    qsizetype m_built = 0;
    QHash<QString, QPushButton*> m_navigation;
    QPushButton* m_settings = nullptr;
    QPushButton* m_saveStatus = nullptr;
    int m_listBuilds = 0;
};
