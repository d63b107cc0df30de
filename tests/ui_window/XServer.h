#pragma once

// An Xvfb server of a given size for the life of the object, for tests of
// the window on real X displays.

#include <QProcess>
#include <QString>

class XServer {
public:
    XServer(int width, int height) {
        using namespace Qt::Literals::StringLiterals;
        m_server.setProgram(u"Xvfb"_s);
        m_server.setArguments({u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s,
                               QString::number(width) + u'x' + QString::number(height) + u"x24"_s, u"-nolisten"_s, u"tcp"_s,
                               u"-noreset"_s});
        m_server.start();
        if (!m_server.waitForStarted(30000)) return;
        QByteArray number;
        while (!number.contains('\n') && m_server.waitForReadyRead(60000)) number += m_server.readAllStandardOutput();
        if (!number.contains('\n')) return;
        m_display = u':' + QString::fromLatin1(number.trimmed());
    }
    ~XServer() {
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) m_server.kill();
        m_server.waitForFinished(10000);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ready() const { return !m_display.isEmpty(); }
    // ":<n>", empty when the server did not start.
    const QString& display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};
