/*
 * Looks texts up in per-language hash tables read from compiled-in resources. The constructor
 * loads no table and leaves the language list empty, so translate gives texts back unchanged until
 * setupLanguages has run. Later languages are loaded inside translate, under the same lock as the
 * lookup.
 */
#include "core/translator.h"

#include "resources/resources.h"

#include <QFile>
#include <QMutexLocker>
#include <QTextStream>

Translator::Translator(const QString &language, QObject *parent)
    : QObject(parent)
    , uSingleton<Translator>(this)
    , language(language)
{
    zidoInitResources();
}

Translator::~Translator() = default;

void Translator::setupLanguages()
{
    QMutexLocker lock(&mutex);
    languages.clear();
    tables.clear();
    languages << QStringLiteral("en") << QStringLiteral("ru") << QStringLiteral("en")
              << QStringLiteral("en") << QStringLiteral("en") << QStringLiteral("uzl")
              << QStringLiteral("en") << QStringLiteral("en") << QStringLiteral("en")
              << QStringLiteral("esl") << QStringLiteral("en") << QStringLiteral("en")
              << QStringLiteral("en") << QStringLiteral("en") << QStringLiteral("en");
    // The loading helpers are static and take no lock. Calling translate from them would deadlock
    // here, because the mutex is already held and not recursive.
    Table &table = tables[language];
    loadLanguage(table, language);
}

void Translator::loadLanguage(Table &table, const QString &language)
{
    QFile file(QStringLiteral(":/lang/lang/%1.lng").arg(language));
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    readTable(table, file);
}

void Translator::readTable(Table &table, QIODevice &device)
{
    QTextStream in(&device);
    in.setCodec("UTF-8");
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList parts = line.split(QLatin1Char('|'), Qt::KeepEmptyParts);
        // "Save|" splits into two parts and stores an empty translation, which translate then
        // returns instead of the key. "a|b|c" has three parts and is skipped.
        if (parts.size() == 2)
            table.insert(parts.at(0), parts.at(1).trimmed());
    }
}

QString Translator::translate(const QString &text, const QString &lang)
{
    QMutexLocker lock(&mutex);
    const QString code = lang.isEmpty() ? language : lang;
    if (!languages.contains(code))
        return text;
    auto it = tables.find(code);
    if (it == tables.end()) {
        // The table is inserted before loading and stays, empty, when the file is missing, so the
        // resource is looked for only once per language until the next setupLanguages.
        it = tables.insert(code, Table());
        loadLanguage(it.value(), code);
    }
    return it.value().value(text, text);
}

QString Translator::tr(const QString &text)
{
    Translator *self = instance();
    return self ? self->translate(text) : text;
}

QString Translator::currentLanguage() const
{
    QMutexLocker lock(&mutex);
    return language;
}

void Translator::setCurrentLanguage(const QString &lang)
{
    QMutexLocker lock(&mutex);
    // The code is not checked against the list; an unlisted one makes translate return texts
    // unchanged.
    language = lang;
}

QStringList Translator::languageList() const
{
    QMutexLocker lock(&mutex);
    return languages;
}

bool Translator::hasTable(const QString &lang) const
{
    QMutexLocker lock(&mutex);
    return tables.contains(lang);
}
