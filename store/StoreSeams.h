#pragma once

// The store's other seams: open and save panels, the clipboard and the
// screenshot recogniser. The real panels come with the window.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

enum class FileKind { PlainText, Utf8PlainText, CommaSeparatedText, Json, Png, Jpeg, Heic, Tiff };

struct OpenPanelRequest {
    QString message;
    QList<FileKind> kinds;
    bool multiple = false;
    bool folders = false;  // choose one folder, no files
};

struct SavePanelRequest {
    QString message;
    QList<FileKind> kinds;
    QString suggestedName;
};

// Modal, on the main thread. An empty list or none means the user cancelled.
class FilePanels {
public:
    virtual ~FilePanels() = default;
    virtual QList<QString> chooseToOpen(const OpenPanelRequest& request) = 0;
    virtual std::optional<QString> chooseToSave(const SavePanelRequest& request) = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content by the plain text; a refusal is not reported.
    virtual void setText(const QString& text) = 0;
};

// The system clipboard of the running QGuiApplication (nothing without one).
class SystemClipboard final : public Clipboard {
public:
    void setText(const QString& text) override;
};

// Recognises the text of 1 to 8 screenshot files, off the main thread.
// Throws CoachError or a platform error.
class ScreenshotReader {
public:
    virtual ~ScreenshotReader() = default;
    virtual QCoro::Task<QString> recognize(QList<QString> paths) = 0;
};
