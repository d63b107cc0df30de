#pragma once

// Looks for a secret in files as any writer could have spelled it: UTF-8,
// the escapes a JSON writer may use, UTF-16 in both byte orders and Base64.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace leakscan {

struct Form {
    QString name;
    QByteArray bytes;
};

// Every distinct spelling of the text, each with a name for failure messages.
QList<Form> forms(const QString& text);

// The names of the forms that occur in the bytes.
QStringList occurring(const QByteArray& bytes, const QList<Form>& forms);

// Every regular file under the folder, hidden ones included; links are not followed.
QStringList files(const QString& root);

// File (relative to the root) -> the forms of the text found in it. `view`
// may replace a file's bytes before they are searched.
using View = std::function<QByteArray(const QString& path, const QByteArray& bytes)>;
QMap<QString, QStringList> find(const QString& root, const QString& text, const View& view = {});

// A history file with every consultation's pending attachment removed, as
// compact JSON; bytes that are no snapshot object come back unchanged.
QByteArray withoutPendingAttachments(const QByteArray& history);

}  // namespace leakscan
