/*
 * Returns fixed texts and maps small integer codes to texts, icon paths or back. Nothing here
 * keeps state, so calls need no order; the only outside influence is Translator, which
 * actionName() and one case of operatorText() go through. Unknown input is answered with a
 * fallback value rather than an error: an empty string, "?", -1 or a default entry, depending on
 * the function.
 */
#include "core/constants.h"

#include "core/translator.h"

#include <QByteArray>

// ---- Str ----

QString Str::keyV()
{
    return QStringLiteral("V");
}
QString Str::keyPassword()
{
    return QStringLiteral("Password");
}
QString Str::keyLogin()
{
    return QStringLiteral("Login");
}
QString Str::keyAuthEmpty()
{
    return QStringLiteral("AuthEmpty");
}
QString Str::keyComp()
{
    return QStringLiteral("Comp");
}
QString Str::keyOS()
{
    return QStringLiteral("OS");
}
QString Str::keyN()
{
    return QStringLiteral("N");
}
QString Str::keyError()
{
    return QStringLiteral("error");
}
QString Str::keyObjId()
{
    return QStringLiteral("objId");
}

QString Str::keySI()
{
    return QStringLiteral("S_I");
}
QString Str::keySU()
{
    return QStringLiteral("S_U");
}
QString Str::keySD1()
{
    return QStringLiteral("S_D1");
}
QString Str::keySD2()
{
    return QStringLiteral("S_D2");
}
QString Str::keySS1()
{
    return QStringLiteral("S_S1");
}
QString Str::keySS2()
{
    return QStringLiteral("S_S2");
}
QString Str::keySSC()
{
    return QStringLiteral("S_SC");
}

QString Str::today()
{
    return QStringLiteral("~today");
}
QString Str::resource()
{
    return QStringLiteral("_resource");
}
QString Str::timeFormat()
{
    return QStringLiteral("HHmm");
}
QString Str::join3()
{
    // The separator is argument 1 and the parts follow, so arg(",", "a", "b") gives "a,b". The
    // order of arguments therefore differs from the order in the result.
    return QStringLiteral("%2%1%3");
}
QString Str::join4()
{
    // Argument 1 is used twice here: arg(",", "a", "b", "c") gives "a,b,c".
    return QStringLiteral("%2%1%3%1%4");
}
QString Str::colon()
{
    return QStringLiteral(":");
}
QString Str::comma()
{
    return QStringLiteral(",");
}
QString Str::semicolon()
{
    return QStringLiteral(";");
}
QString Str::newline()
{
    return QStringLiteral("\n");
}

QString Str::loremIpsum()
{
    return QStringLiteral(
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
        "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. ");
}

QString Str::sepCommand()
{
    // All seven separators begin with "||" and differ in what follows. Logger::loadLog() relies on
    // this: it breaks up "||" inside values instead of looking for each separator.
    return QStringLiteral("|||");
}
QString Str::sepField()
{
    return QStringLiteral("||;");
}
QString Str::sepRow()
{
    return QStringLiteral("||:");
}
QString Str::sepColumn()
{
    return QStringLiteral("||,");
}
QString Str::sepDot()
{
    return QStringLiteral("||.");
}
QString Str::sepPlus()
{
    return QStringLiteral("||+");
}
QString Str::sepM()
{
    return QStringLiteral("||m;");
}

// ---- Util ----

QString Util::actionName(int action)
{
    const char *key = nullptr;
    switch (action) {
    case 0:
        key = "Operation timeout";
        break;
    case 2:
        key = "Enter";
        break;
    case 9:
        key = "CreateN";
        break;
    case 10:
        key = "EditN";
        break;
    case 11:
        key = "DeleteN";
        break;
    case 20:
        key = "Document";
        break;
    case 1000:
        key = "Exit";
        break;
    case 1003:
        key = "Removed";
        break;
    default:
        // Returning here keeps a null key away from the conversion below; every other case has set
        // it.
        return QString();
    }
    return Translator::tr(QString::fromLatin1(key));
}

int Util::operatorCode(const QString &op)
{
    // The whole text is compared, so the order of these tests does not matter, and an operator
    // with a blank around it gives -1.
    if (op == QLatin1String(">"))
        return 1;
    if (op == QLatin1String(">="))
        return 2;
    if (op == QLatin1String("<"))
        return 3;
    if (op == QLatin1String("<="))
        return 4;
    if (op == QLatin1String("="))
        return 5;
    if (op == QLatin1String("!=") || op == QLatin1String("<>"))
        return 6;
    if (op == QLatin1String("*="))
        return 7;
    return -1;
}

QString Util::operatorText(int code)
{
    switch (code) {
    case 1:
        return Translator::tr(QStringLiteral("allN"));
    case 2:
        return QStringLiteral("<");
    case 3:
        return QStringLiteral("<=");
    case 4:
        return QStringLiteral(">");
    case 5:
        return QStringLiteral(">=");
    default:
        return QStringLiteral("?");
    }
}

QStringList Util::comparisonOperators()
{
    // The order matters to code that tries the entries in turn: with ">" before ">=", the text
    // "a>=5" would split into "a" and "=5".
    return {QStringLiteral(">="), QStringLiteral("<="), QStringLiteral(">"),
            QStringLiteral("<"),  QStringLiteral("="),  QStringLiteral("!=")};
}

QString Util::toBase64(const QString &text)
{
    // Encoding to UTF-8 first keeps characters outside Latin-1; the base64 result is plain ASCII,
    // so Latin-1 is enough to read it back into a string.
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString Util::fromBase64(const QString &text)
{
    // Qt's default decoding skips characters outside the alphabet and reports no error, so
    // malformed input still yields some text. A caller that must tell the difference has to check
    // beforehand.
    return QString::fromUtf8(QByteArray::fromBase64(text.toUtf8()));
}

bool Util::isBase64(const QString &text)
{
    // "abcd" passes this test, while "abc", "abcde" and the empty text fail it.
    if (text.size() <= 3 || text.size() % 4 != 0)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // This looks at characters only and decodes nothing, so an ordinary word such as "Test"
        // also counts as base64. A true result means the text can be base64, not that it was
        // encoded.
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                        (u >= '0' && u <= '9') || u == '+' || u == '/' || u == '=';
        if (!ok)
            return false;
    }
    return true;
}

QString Util::languageName(QLocale::Language language)
{
    // English is named by hand because Qt's native name for its default English locale is
    // "American English".
    if (language == QLocale::English)
        return QStringLiteral("English");
    QString name = QLocale(language).nativeLanguageName();
    // Some languages write their own name in lower case, so "русский" becomes "Русский". The test
    // guards at(0), which needs at least one character.
    if (!name.isEmpty())
        name[0] = name.at(0).toUpper();
    return name;
}

QString Util::languageNameForCode(const QString &code)
{
    // The match is exact: "RU", "ru_RU" and the empty code all give English.
    return languageName(code == QLatin1String("ru") ? QLocale::Russian : QLocale::English);
}

QStringList Util::imageFileMasks()
{
    return {QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg")};
}

QStringList Util::officeTemplateMasks()
{
    return {QStringLiteral("*.dot"), QStringLiteral("*.dotx"), QStringLiteral("*.dotm"),
            QStringLiteral("*.xlt"), QStringLiteral("*.xltx"), QStringLiteral("*.xltm"),
            QStringLiteral("*.ott"), QStringLiteral("*.ots"),  QStringLiteral("*.oft")};
}

QString Util::osTag(int os)
{
    switch (os) {
    case 2:
        return QStringLiteral("[L]");
    case 3:
        return QStringLiteral("[A]");
    case 4:
        return QStringLiteral("[M]");
    // Code 1 and every unknown code share this tag, unlike clientOs(), which gives an empty path
    // for an unknown code.
    default:
        return QStringLiteral("[W]");
    }
}

// ---- Icons ----

QString Icons::storage(int type)
{
    switch (type) {
    case 2:
        return QStringLiteral(":/img/img/storage/yandexDisk.png");
    case 3:
        return QStringLiteral(":/img/img/storage/googleDrive.png");
    default:
        return QString();
    }
}

QString Icons::state(int state)
{
    switch (state) {
    case 0:
        return QStringLiteral(":/tool/img/tool/cancel.png");
    case 1:
        return QStringLiteral(":/ctrl/img/ctrl/ok.png");
    case 2:
        return QStringLiteral(":/img/img/wait.png");
    default:
        return QString();
    }
}

QString Icons::clientOs(int os)
{
    switch (os) {
    case 1:
        return QStringLiteral(":/os/img/os/windows.png");
    case 2:
        return QStringLiteral(":/os/img/os/linux.png");
    case 3:
        return QStringLiteral(":/os/img/os/android.png");
    // macOS clients: the resource tree holds this icon under the "os" prefix.
    case 4:
        return QStringLiteral(":/os/img/os/apple.png");
    default:
        return QString();
    }
}

// ---- Const ----

QString Const::iniFileName()
{
    // This name is a literal of its own and does not follow version(); changing it makes the
    // program look for a different settings file.
    return QStringLiteral("Zodi6_0.ini");
}
QString Const::version()
{
    return QStringLiteral("6.0.6");
}
QString Const::programTitle()
{
    // Built from version(), so a new version number needs changing in one place only.
    return QStringLiteral("Zido manager %1").arg(version());
}
