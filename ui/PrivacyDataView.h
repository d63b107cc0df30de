#pragma once

// The privacy-and-data page: the local chat archive's counts with import and
// refresh, the note on learning, the history-saving state with its retry,
// and full backup export and restore. It shows the store's state and calls
// its methods; the counts are read again each time the page becomes current.

#include "base/Lifetime.h"

#include <QCoro/QCoroTask>
#include <QScrollArea>

class AppStore;
class QLabel;
class QPushButton;

class PrivacyDataView : public QScrollArea {
    Q_OBJECT

public:
    explicit PrivacyDataView(AppStore& store, QWidget* parent = nullptr);

    QLabel* statsLine() const { return m_stats; }
    QLabel* saveStatus() const { return m_status; }
    QPushButton* importButton() const { return m_import; }
    QPushButton* refreshButton() const { return m_refresh; }
    QPushButton* retryButton() const { return m_retry; }
    QPushButton* exportButton() const { return m_export; }
    QPushButton* restoreButton() const { return m_restore; }

    // Starts a count of the archive; the store sets the statistics line.
    void refreshCounts();

Q_SIGNALS:
    // A count started by this page has finished (the line shows its result).
    void countsRefreshed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> countOnce();
    QCoro::Task<void> countOnce(LifetimeGuard<PrivacyDataView> self);
    void showStats();
    void showSaveState();
    void updateEnabled();

    AppStore& m_store;
    QLabel* m_stats = nullptr;
    QLabel* m_statusIcon = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_retry = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_restore = nullptr;
    Lifetime m_lifetime;  // last, so the first member to go
};
