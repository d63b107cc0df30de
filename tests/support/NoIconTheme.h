#pragma once

// While it lives, the application has no icon theme at all, as on a plain X
// session or a tiling desktop.

#include <QIcon>
#include <QStringList>

class NoIconTheme {
public:
    NoIconTheme() : m_name(QIcon::themeName()), m_fallback(QIcon::fallbackThemeName()), m_paths(QIcon::themeSearchPaths()) {
        QIcon::setThemeSearchPaths({});
        QIcon::setThemeName(QString());
        QIcon::setFallbackThemeName(QString());
    }
    ~NoIconTheme() {
        QIcon::setThemeSearchPaths(m_paths);
        QIcon::setThemeName(m_name);
        QIcon::setFallbackThemeName(m_fallback);
    }
    NoIconTheme(const NoIconTheme&) = delete;
    NoIconTheme& operator=(const NoIconTheme&) = delete;

private:
    QString m_name, m_fallback;
    QStringList m_paths;
};
