#pragma once

// The saved "像我" / "不像我" ratings of the selected relationship, in a
// group collapsed under a title with their count; each can be deleted.

#include "records/Records.h"

#include <QList>
#include <QWidget>

class AppStore;
class QLabel;
class QToolButton;
class QVBoxLayout;

class ReplyFeedbackPanel : public QWidget {
    Q_OBJECT

public:
    explicit ReplyFeedbackPanel(AppStore& store, QWidget* parent = nullptr);

    static QString title(qsizetype count);

    QToolButton* disclosure() const { return m_disclosure; }
    bool isExpanded() const;
    void setExpanded(bool expanded);
    QLabel* emptyNote() const { return m_empty; }
    // One widget per item, property "feedbackID"; a "删除" button inside.
    QList<QWidget*> rows() const { return m_rows; }

private:
    void refresh();
    void updateEnabled();

    AppStore& m_store;
    QList<ReplyFeedback> m_shown;
    QList<QWidget*> m_rows;
    QToolButton* m_disclosure = nullptr;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_list = nullptr;
    QLabel* m_empty = nullptr;
};
