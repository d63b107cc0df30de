#pragma once

// The quit guard: before the application ends, the current draft is written
// with one synchronous save; when that save fails, an alert says so and the
// quit is cancelled, so the window and the unsaved state stay.

#include "store/AppStore.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

class PersistenceAppDelegate : public QObject {
    Q_OBJECT

public:
    enum class TerminateReply { Now, Cancel };

    static inline const QString alertTitle = QStringLiteral("最新咨询尚未保存");
    static inline const QString alertText =
        QStringLiteral("已保留窗口和旧文件。请修复存储后重试保存，或到“隐私与资料”导出完整备份。");
    static inline const QString alertButton = QStringLiteral("返回Tandril");

    explicit PersistenceAppDelegate(QObject* parent = nullptr);

    // Held weakly; empty until the window has appeared.
    AppStore* store() const { return m_store; }
    void setStore(AppStore* store) { m_store = store; }

    // The window the alert is shown over.
    void setWindow(QWidget* window) { m_window = window; }

    TerminateReply applicationShouldTerminate();

    // Shows the modal alert; returns when it has been closed.
    void showUnsavedAlert();

private:
    QPointer<AppStore> m_store;
    QPointer<QWidget> m_window;
};
