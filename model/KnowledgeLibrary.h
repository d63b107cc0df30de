#pragma once

// The built-in knowledge articles: loaded once from the resource folder,
// routed to a question, and quoted in the system prompt.

#include "records/Records.h"

#include <QList>
#include <QString>

class KnowledgeLibrary {
public:
    // Loads every article under <resourceFolder>/upstream/references at once,
    // synchronously. Never fails: problems leave articles out.
    explicit KnowledgeLibrary(QString resourceFolder);

    const QString& resourceFolder() const { return m_resourceFolder; }
    const QList<KnowledgeArticle>& articles() const { return m_articles; }

    // At most two articles for the question and the relationship's goal.
    QList<KnowledgeArticle> selected(const QString& question, const QString& goal) const;

    // The system prompt for the profile and the chosen articles; the rewrite
    // form ignores the articles.
    static QString systemPrompt(const RelationshipProfile& profile, const QList<KnowledgeArticle>& articles, bool rewrite);

private:
    QString m_resourceFolder;
    QList<KnowledgeArticle> m_articles;
};
