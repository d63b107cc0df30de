#pragma once

// The about page: name and version, the credit to the knowledge project, how
// data are handled, the project's link and its licence, read again from the
// resources every time the page is shown.

#include <QScrollArea>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class MarkdownBody;
class QLabel;
class SelectableText;

class AboutView : public QScrollArea {
    Q_OBJECT

public:
    static constexpr qint64 licenceByteLimit = 256 * 1024;

    explicit AboutView(QString resources, QWidget* parent = nullptr);

    // The build's version, or "版本未知" when none was given.
    static QString version();
    static QString versionLine();
    static QString licenceFallback();
    // The licence under the resource folder: a regular file of at most
    // 256 KiB in strict UTF-8, else none.
    static std::optional<QString> readLicence(const QString& resources);
    // The ownership notice, naming the holder the licence's copyright line gives.
    static QString ownershipNotice(const std::optional<QString>& licence);
    // Where the knowledge project's link leads: its shipped page.
    static QUrl projectPage(const QString& resources);

    const QString& resources() const { return m_resources; }
    QLabel* versionLabel() const { return m_version; }
    QLabel* ownershipLabel() const { return m_ownership; }
    SelectableText* licenceText() const { return m_licence; }
    MarkdownBody* dataHandling() const { return m_dataHandling; }
    QLabel* projectLink() const { return m_link; }

    // Reads the licence again and shows it (or the fallback).
    void reloadLicence();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString m_resources;
    QLabel* m_version = nullptr;
    QLabel* m_ownership = nullptr;
    SelectableText* m_licence = nullptr;
    MarkdownBody* m_dataHandling = nullptr;
    QLabel* m_link = nullptr;
};
