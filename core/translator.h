#pragma once

// Translation of every text a user or a client sees. The vocabulary is written in English (plain
// texts, or short ids with a grammatical suffix such as "CreateN"); a language table compiled in
// as ":/lang/lang/<code>.lng" maps each key to its translation.
//
// One Translator lives for the whole run and is read from every thread. Tables are loaded on
// first use of a language; lookups and the adding of a table are serialised by one mutex.
//
// No Q_OBJECT on purpose: it would declare Qt's static tr(const char *) in this class and make
// Translator::tr("x") resolve to it instead of the static below.

#include "core/usingleton.h"

#include <QHash>
#include <QIODevice>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class Translator
    : public QObject
    , public uSingleton<Translator>
{
public:
    using Table = QHash<QString, QString>;

    explicit Translator(const QString &language = QStringLiteral("en"), QObject *parent = nullptr);
    ~Translator() override;

    // Resets the language list and the tables, then loads the current language's table.
    void setupLanguages();

    // Reads ":/lang/lang/<language>.lng" into table; a missing file leaves the table unchanged.
    static void loadLanguage(Table &table, const QString &language);
    // Reads table lines ("key|translation", UTF-8) from an open device into table. Lines that do
    // not split into exactly two parts at "|" (section rules of dashes, blanks) are skipped;
    // translations are trimmed, keys kept as they are; a later line wins over an earlier one.
    static void readTable(Table &table, QIODevice &device);

    // Translation of text in language (empty: the current language). Unknown languages and
    // keys give the text unchanged.
    QString translate(const QString &text, const QString &language = QString());

    // Translation with the registered instance's current language; the text unchanged when no
    // instance exists.
    static QString tr(const QString &text);

    QString currentLanguage() const;
    void setCurrentLanguage(const QString &language);

    QStringList languageList() const;
    // True once a table (possibly empty) exists for the language.
    bool hasTable(const QString &language) const;

private:
    mutable QMutex mutex;
    QStringList languages;
    QString language;
    QHash<QString, Table> tables;
};
