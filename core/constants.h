#pragma once

// The program's fixed vocabulary: keys and separators of the client protocol (Str), small
// helpers over operators, base64 texts, languages and masks (Util), icon resource paths (Icons)
// and program-wide constants (Const). All static, stateless and safe from any thread.

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

class Str : public QObject
{
    Q_OBJECT
public:
    // Keys of the client protocol's JSON texts.
    static QString keyV();
    static QString keyPassword();
    static QString keyLogin();
    static QString keyAuthEmpty();
    static QString keyComp();
    static QString keyOS();
    static QString keyN();
    static QString keyError();
    static QString keyObjId();

    // Keys of the project server's statement heads.
    static QString keySI();
    static QString keySU();
    static QString keySD1();
    static QString keySD2();
    static QString keySS1();
    static QString keySS2();
    static QString keySSC();

    static QString today();
    static QString resource();
    static QString timeFormat();
    static QString join3();
    static QString join4();
    static QString colon();
    static QString comma();
    static QString semicolon();
    static QString newline();
    static QString loremIpsum();

    // Separators of the request and answer texts.
    static QString sepCommand();
    static QString sepField();
    static QString sepRow();
    static QString sepColumn();
    static QString sepDot();
    static QString sepPlus();
    static QString sepM();
};

class Util
{
public:
    // Translated name of a log action code; empty for an unknown code.
    static QString actionName(int action);
    // ">" 1, ">=" 2, "<" 3, "<=" 4, "=" 5, "!=" / "<>" 6, "*=" 7, anything else -1.
    static int operatorCode(const QString &op);
    // 1 tr("allN"), 2 "<", 3 "<=", 4 ">", 5 ">=", else "?" (not the numbering of operatorCode).
    static QString operatorText(int code);
    // ">=", "<=", ">", "<", "=", "!=": two-character operators before their prefixes.
    static QStringList comparisonOperators();

    static QString toBase64(const QString &text);
    static QString fromBase64(const QString &text);
    // Only base64 characters, length a multiple of 4 and above 3.
    static bool isBase64(const QString &text);

    static QString languageName(QLocale::Language language);
    static QString languageNameForCode(const QString &code);

    static QStringList imageFileMasks();
    static QStringList officeTemplateMasks();

    // "[L]" 2, "[A]" 3, "[M]" 4, "[W]" otherwise.
    static QString osTag(int os);
};

class Icons
{
public:
    static QString storage(int type);
    static QString state(int state);
    static QString clientOs(int os);
};

class Const
{
public:
    static QString iniFileName();
    // "Zido manager 6.0.6", untranslated.
    static QString programTitle();
    static QString version();
};
