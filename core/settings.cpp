/*
 * Keeps the manager's settings in memory and moves them to and from one INI file. load() takes the
 * keys it finds over the defaults set by the constructor, bounds many of them, and pushes display
 * values into the shared usefulFunctions object. Writes made here go through writeValues(), which
 * hands a group of keys to SettingsEdit in one step. The storage and email lists are packed into
 * one compressed value each, with passwords protected on the way out and unprotected on the way
 * in. Plain passwords met while loading are written back protected when protection works.
 */
#include "core/settings.h"

#include "core/boundedzip.h"
#include "core/constants.h"
#include "core/paths.h"
#include "core/settingsedit.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/autostart.h"
#include "platform/dataprotection.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QSettings>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <atomic>
#include <cmath>

namespace {

// The keys written in one step (settingsedit.h); a failure is told on standard error, and in
// *why (when given) for the one who made the change to say.
bool writeValues(const QString &file, const SettingsEdit::Values &values,
                 SettingsFailure *why = nullptr)
{
    // A local failure is filled even when the caller passes no `why`, so the text can be logged
    // either way.
    SettingsFailure failure;
    if (SettingsEdit::write(file, values, &failure))
        return true;
    qWarning("%s", qPrintable(failure.text));
    if (why)
        *why = failure;
    return false;
}

// Compound values are small; anything claiming more than this is corrupt.
constexpr qint64 maxCompoundSize = 16 * 1024 * 1024;

// Null until setStyleSheetBuilder() is called; styleSheet() then returns an empty string. It is
// atomic because it is shared by every Settings object and may be read on one thread while set on
// another.
std::atomic<Settings::StyleSheetBuilder> styleSheetBuilder{nullptr};

bool haveGui()
{
    // The cast gives null both when no application object exists and when it is a plain
    // QCoreApplication; fonts and screens may be asked about in neither case.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

// A key's text read as a decimal number; 0 when it is not one.
qint64 number(const QSettings &s, const QString &key)
{
    bool ok = false;
    // The whole trimmed text must be a number: " 12 " gives 12, but "12px" gives 0. Callers
    // therefore meet 0 for bad text as well as for a written 0, and their lower bounds or defaults
    // cover both.
    const qint64 v = s.value(key).toString().trimmed().toLongLong(&ok);
    return ok ? v : 0;
}

// A value as one text; a hand-written value with commas is read by the INI parser as a list.
QString joinedText(const QVariant &v)
{
    // An unquoted a,b in the file arrives as the list {a, b}, and QVariant::toString() gives an
    // empty text for a list of several items; joining restores "a,b".
    if (v.userType() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

// Sets *legacy but never clears it, so one flag passed through a whole list tells whether at least
// one password was plain. The caller must start it at false.
QString readPassword(const QString &stored, bool *legacy)
{
    if (legacy && !stored.isEmpty() && !DataProtection::hasProtectedPrefix(stored))
        *legacy = true;
    return DataProtection::unprotect(stored);
}

// A password that cannot be protected (no usable key file) is not written at all, never in clear.
QString storedPassword(const QString &plain)
{
    return plain.isEmpty() ? QString() : DataProtection::protect(plain);
}

// Rewriting plain passwords in the protected form is only safe when protection works;
// otherwise the plain values stay as they are rather than being lost.
bool protectionWorks()
{
    // protect() reports failure by an empty result, so a throwaway text shows whether a rewrite
    // would keep the passwords.
    return !DataProtection::protect(QStringLiteral("probe")).isEmpty();
}

// A JSON number as an integer; 0 when absent, not a number or out of range.
qint64 jsonInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The limits lie just inside the qint64 range (about 9.22e18), because converting a double
    // outside it is undefined. A fraction is cut off: 25.9 becomes 25.
    if (!std::isfinite(d) || d <= -9.0e18 || d >= 9.0e18)
        return 0;
    return qint64(d);
}

// The language of a settings file: its "Lg", "ru" where it has none.
QString languageOf(const QSettings &s)
{
    return s.contains(QStringLiteral("Lg")) ? s.value(QStringLiteral("Lg")).toString()
                                            : QStringLiteral("ru");
}

} // namespace

// Sets defaults only and reads no file. fontHeight stays 0 and iconSize invalid until load() runs
// updateFontMetrics().
Settings::Settings()
{
    language = QStringLiteral("ru");
    languageName = Util::languageNameForCode(language);
    fontFamily = QStringLiteral("Segoe UI Semilight");
    color = QStringLiteral("#b0c4de");
    lastPath = QDir::rootPath();
    fontSize = 9;
    // An available width above 1500 raises the default size from 9 to 11; with no GUI or no screen
    // it stays 9. An "FS" key in the file replaces either one in load().
    if (haveGui()) {
        if (QScreen *screen = QGuiApplication::primaryScreen())
            if (screen->availableGeometry().width() > 1500)
                fontSize = 11;
    }
    density = 3;
    iconSize = QSize(-1, -1);
}

// QObject cannot be copied, so the copy gets a fresh base without the parent or connections of the
// other object.
Settings::Settings(const Settings &other)
    : QObject()
{
    copyFrom(other);
    iconSize = QSize(-1, -1);
}

Settings &Settings::operator=(const Settings &other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

Settings::~Settings() = default;

// The members are listed by hand. A new one left out here would keep its default in a copy and its
// old value on assignment, with no complaint from the compiler.
void Settings::copyFrom(const Settings &o)
{
    geometry = o.geometry;
    windowState = o.windowState;
    paneSizes = o.paneSizes;
    language = o.language;
    languageName = o.languageName;
    fontFamily = o.fontFamily;
    fontSize = o.fontSize;
    fontHeight = o.fontHeight;
    toolButtonStyle = o.toolButtonStyle;
    color = o.color;
    density = o.density;
    autostart = o.autostart;
    preventSleep = o.preventSleep;
    versions = o.versions;
    wait = o.wait;
    lastPath = o.lastPath;
    proxyType = o.proxyType;
    proxyHost = o.proxyHost;
    proxyPort = o.proxyPort;
    proxyLogin = o.proxyLogin;
    proxyPassword = o.proxyPassword;
    udp = o.udp;
    relayDtls = o.relayDtls;
    relayTcp = o.relayTcp;
    relayTcpPort = o.relayTcpPort;
    priority = o.priority;
    log = o.log;
    tcp = o.tcp;
    delay = o.delay;
    ups = o.ups;
    udpReceiveBuffer = o.udpReceiveBuffer;
    restart = o.restart;
    loginLimit = o.loginLimit;
    pageCacheMiB = o.pageCacheMiB;
    resendWindow = o.resendWindow;
}

QString Settings::fileName()
{
    return Paths::inProgramDir(Const::iniFileName());
}

QString Settings::folderLanguage()
{
    // Opens the file itself, so the language can be asked for without a loaded Settings object.
    const QSettings s(fileName(), QSettings::IniFormat);
    return languageOf(s);
}

QString Settings::autostartName()
{
    return QStringLiteral("ZeroRevudaz_startup");
}

QString Settings::autostartCommand()
{
    // The quotes keep a path with spaces together as one program name.
    return QLatin1Char('"') + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) +
           QLatin1Char('"');
}

void Settings::setStyleSheetBuilder(StyleSheetBuilder builder)
{
    styleSheetBuilder.store(builder);
}

void Settings::updateFontMetrics()
{
    // In the estimate, size 9 gives 9 * 96 / 72 * 1.2 = 14.4, rounded to a height of 14, and so
    // icons of 20 by 20.
    if (haveGui()) {
        fontHeight = QFontMetrics(QFont(fontFamily, fontSize)).height();
    } else {
        // Without a GUI there are no font metrics: estimate a 96 dpi line height.
        fontHeight = int(std::lround(fontSize * 96.0 / 72.0 * 1.2));
    }
    iconSize = QSize(fontHeight + 6, fontHeight + 6);
}

// A missing key generally leaves its member as it was, so defaults survive a first load and
// earlier values a second one. The order matters: font size, then metrics, then colour and
// density, then the style sheet built from them all, and display values last.
void Settings::load()
{
    QSettings s(fileName(), QSettings::IniFormat);

    if (s.contains(QStringLiteral("MGeometry")))
        geometry = s.value(QStringLiteral("MGeometry")).toByteArray();
    if (s.contains(QStringLiteral("MWindowState")))
        windowState = s.value(QStringLiteral("MWindowState")).toByteArray();
    if (s.contains(QStringLiteral("FF")))
        fontFamily = s.value(QStringLiteral("FF")).toString();
    if (s.contains(QStringLiteral("FS")))
        fontSize = quint8(number(s, QStringLiteral("FS")));
    // Runs whether or not "FS" was present. Text that is no number was read as 0 and so ends at 6.
    if (fontSize <= 5)
        fontSize = 6;
    else if (fontSize > 24)
        fontSize = 24;
    // Must follow the bounding of fontSize and come before styleSheet() and pushDisplayValues(),
    // which both use fontHeight.
    updateFontMetrics();
    if (s.contains(QStringLiteral("Color")))
        color = s.value(QStringLiteral("Color")).toString();
    if (s.contains(QStringLiteral("Density")))
        density = quint8(number(s, QStringLiteral("Density")));
    if (s.contains(QStringLiteral("IStyle")))
        toolButtonStyle = int(number(s, QStringLiteral("IStyle")));
    // Built only now, since the sheet needs the final font, colour and density. Without a
    // usefulFunctions instance the step is skipped.
    if (usefulFunctions *uf = usefulFunctions::instance())
        uf->styleSheet = styleSheet();

    if (s.contains(QStringLiteral("MSplitter")))
        paneSizes = joinedText(s.value(QStringLiteral("MSplitter")));

    language = languageOf(s);
    // Writes the fallback language into the file so that it is stated there from now on. A failed
    // write is only logged, and loading goes on with the language already chosen.
    if (!s.contains(QStringLiteral("Lg"))) {
        writeValues(fileName(), {{QStringLiteral("Lg"), language}});
    }
    languageName = Util::languageNameForCode(language);

    loadProxy();
    // Taken from the autostart entry itself, not from a key, so an entry added or removed
    // elsewhere is noticed at the next load.
    autostart = Autostart::contains(autostartName());
    if (s.contains(QStringLiteral("LP")))
        lastPath = s.value(QStringLiteral("LP")).toString();
    if (s.contains(QStringLiteral("ZidoVer")))
        versions = joinedText(s.value(QStringLiteral("ZidoVer")))
                       .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (s.contains(QStringLiteral("wait")))
        wait = quint8(number(s, QStringLiteral("wait")));
    if (wait == 0)
        wait = 1;
    else if (wait > 30)
        wait = 30;
    for (QString &v : versions)
        v = v.trimmed();

    if (s.contains(QStringLiteral("log")))
        log = number(s, QStringLiteral("log")) == 1;
    if (s.contains(QStringLiteral("delay")))
        delay = quint16(number(s, QStringLiteral("delay")));
    if (delay > 5000)
        delay = 5000;
    if (s.contains(QStringLiteral("restart")))
        restart = number(s, QStringLiteral("restart")) == 1;
    if (s.contains(QStringLiteral("priority"))) {
        const qint64 p = number(s, QStringLiteral("priority"));
        priority = (p >= 1 && p <= 6) ? int(p) : 6;
    }
    // The check above covers only a value from the file; this one also covers the member's earlier
    // value when the key is missing.
    if (priority < 1 || priority > 6)
        priority = 6;
    // The key's presence alone decides, whatever its value. Unlike most options here, a missing
    // key sets the flag to false instead of keeping the earlier value.
    tcp = s.contains(QStringLiteral("tcp"));
    if (s.contains(QStringLiteral("ups")))
        ups = quint16(number(s, QStringLiteral("ups")));
    if (s.contains(QStringLiteral("udp")))
        udp = quint16(number(s, QStringLiteral("udp")));
    if (s.contains(QStringLiteral("udpReceiveBuffer"))) {
        const qint64 bytes = number(s, QStringLiteral("udpReceiveBuffer"));
        // Bounded as a 64-bit number: 0, negative or unreadable text gives 4 MiB, and anything
        // above 256 MiB gives 256 MiB.
        udpReceiveBuffer = bytes <= 0 ? 4 * 1024 * 1024 : qMin<qint64>(bytes, 256 * 1024 * 1024);
    }
    if (s.contains(QStringLiteral("relayDtls")))
        relayDtls = relayEndpoints(joinedText(s.value(QStringLiteral("relayDtls"))));
    if (s.contains(QStringLiteral("relayTcp")))
        relayTcp = relayEndpoints(joinedText(s.value(QStringLiteral("relayTcp"))));
    if (s.contains(QStringLiteral("relayTcpPort")))
        relayTcpPort = quint16(number(s, QStringLiteral("relayTcpPort")));
    // Also catches a "relayTcpPort" that is not a number, since that reads as 0.
    if (relayTcpPort == 0)
        relayTcpPort = 99;
    if (s.contains(QStringLiteral("loginLimit"))) {
        const qint64 limit = number(s, QStringLiteral("loginLimit"));
        // The upper bound is applied before narrowing to 16 bits: 65600 becomes 3600, while
        // casting first would wrap it to 64.
        loginLimit = limit <= 0 ? 60 : quint16(qMin<qint64>(limit, 3600));
    }
    if (s.contains(QStringLiteral("pageCacheMiB"))) {
        const qint64 mib = number(s, QStringLiteral("pageCacheMiB"));
        pageCacheMiB = mib <= 0 ? 64 : quint32(qMin<qint64>(mib, 65536));
    }
    if (s.contains(QStringLiteral("resendWindow"))) {
        const qint64 seconds = number(s, QStringLiteral("resendWindow"));
        resendWindow = seconds <= 0 ? 60 : quint16(qMin<qint64>(seconds, 3600));
    }

    loadStorages();
    loadEmailAccounts();
    // Comes last because it uses iconSize, density, fontHeight and "ups", all settled above.
    pushDisplayValues();
}

void Settings::pushDisplayValues() const
{
    usefulFunctions *uf = usefulFunctions::instance();
    if (!uf)
        return;
    uf->iconSize = iconSize;
    uf->toolButtonStyle = toolButtonStyle;
    uf->density = density;
    // Density counts twice, once above and once below the text: density 3 with a font height of 14
    // gives 3 * 2 + 14 + 2 = 22.
    uf->rowHeight = quint8(density * 2 + fontHeight + 2);
    // "ups" is read without bounds; the datagram writer divides by it.
    uf->udpPartSize = effectiveUdpPartSize(ups);
}

void Settings::loadProxy()
{
    QSettings s(fileName(), QSettings::IniFormat);
    // "ProxyType" stands for the whole group: without it the other proxy keys are not looked at
    // and the members keep their values. With it, a missing companion key becomes empty or 0.
    if (!s.contains(QStringLiteral("ProxyType")))
        return;
    proxyType = int(number(s, QStringLiteral("ProxyType")));
    proxyHost = s.value(QStringLiteral("ProxyHost")).toString();
    proxyPort = quint16(number(s, QStringLiteral("ProxyPort")));
    proxyLogin = s.value(QStringLiteral("ProxyLogin")).toString();
    bool legacy = false;
    proxyPassword = readPassword(s.value(QStringLiteral("ProxyPwd")).toString(), &legacy);
    if (legacy) {
        // A password written by hand or by an older version: keep it protected from now on.
        const QString stored = storedPassword(proxyPassword);
        // Empty here means that protection failed or the password came out empty; writing it would
        // erase what the file holds, so the stored text is left alone.
        if (!stored.isEmpty()) {
            writeValues(fileName(), {{QStringLiteral("ProxyPwd"), stored}});
        }
    }
}

bool Settings::saveOptions(SettingsFailure *why, SettingsFailure *autostartWhy)
{
    for (QString &v : versions)
        v = v.trimmed();
    // These five keys go out together, and the autostart entry is touched only after they are
    // written. Other members are not saved here; they need setValue() or setValues().
    if (!writeValues(fileName(),
                     {{QStringLiteral("log"), log ? 1 : 0},
                      {QStringLiteral("priority"), priority},
                      {QStringLiteral("restart"), restart ? 1 : 0},
                      {QStringLiteral("ZidoVer"), versions.join(QLatin1Char(','))},
                      {QStringLiteral("wait"), int(wait)}},
                     why))
        return false;
    const bool done = autostart ? Autostart::set(autostartName(), autostartCommand())
                                : Autostart::remove(autostartName());
    if (!done) {
        const QString entry = QDir::toNativeSeparators(Autostart::entryPath(autostartName()));
        // The text is the full sentence for the log, while the lead and the entry path are also
        // kept apart so a caller can show them separately. The last field, the cause, is left
        // empty because the autostart calls return only success or failure.
        const SettingsFailure failure{
            autostart
                ? Translator::tr(QStringLiteral("Cannot write the autostart entry %1")).arg(entry)
                : Translator::tr(QStringLiteral("Cannot remove the autostart entry %1")).arg(entry),
            autostart ? Translator::tr(QStringLiteral("Cannot write the autostart entry:"))
                      : Translator::tr(QStringLiteral("Cannot remove the autostart entry:")),
            entry, QString()};
        qWarning("%s", qPrintable(failure.text));
        if (autostartWhy)
            *autostartWhy = failure;
        autostart = Autostart::contains(autostartName());
    }
    return true;
}

// Builds an "r" element with one "st" element per storage, all fields as attributes, and
// compresses it. decodeStorages() depends on these attribute names, so the two must change
// together.
QByteArray Settings::encodeStorages(const QList<fileStorage> &list)
{
    QByteArray xml;
    QXmlStreamWriter w(&xml);
    w.setAutoFormatting(false);
    w.writeStartElement(QStringLiteral("r"));
    for (const fileStorage &st : list) {
        w.writeStartElement(QStringLiteral("st"));
        w.writeAttribute(QStringLiteral("n"), st.name);
        w.writeAttribute(QStringLiteral("t"), QString::number(st.type));
        w.writeAttribute(QStringLiteral("l"), st.login);
        // Becomes empty when protection fails, and nothing here reports it. That is why
        // loadStorages() asks protectionWorks() before it rewrites the list.
        w.writeAttribute(QStringLiteral("p"), storedPassword(st.password));
        w.writeAttribute(QStringLiteral("d"), st.dir);
        w.writeAttribute(QStringLiteral("fh"), st.ftpHost);
        w.writeAttribute(QStringLiteral("fp"), QString::number(st.ftpPort));
        w.writeEndElement();
    }
    w.writeEndElement();
    return qCompress(xml);
}

QList<fileStorage> Settings::decodeStorages(const QByteArray &stored, bool *legacy)
{
    QList<fileStorage> list;
    const QByteArray raw = qUncompressBounded(stored, maxCompoundSize);
    // Only the text before the first NUL byte is parsed; a trailing terminator would otherwise be
    // an XML error and, by the check at the end, empty the whole list.
    const int zero = raw.indexOf('\0');
    const QString text = QString::fromUtf8(zero < 0 ? raw : raw.left(zero));
    if (text.isEmpty())
        return list;
    QXmlStreamReader r(text);
    if (!r.readNextStartElement())
        return list;
    while (r.readNextStartElement()) {
        const QXmlStreamAttributes a = r.attributes();
        // An entry lacking one of these five attributes is skipped. "fh" and "fp" are optional:
        // without them the host is empty and the port 0.
        const bool complete =
            a.hasAttribute(QLatin1String("n")) && a.hasAttribute(QLatin1String("t")) &&
            a.hasAttribute(QLatin1String("l")) && a.hasAttribute(QLatin1String("p")) &&
            a.hasAttribute(QLatin1String("d"));
        if (complete) {
            fileStorage st;
            st.name = a.value(QLatin1String("n")).toString();
            st.type = a.value(QLatin1String("t")).toString().trimmed().toInt();
            st.login = a.value(QLatin1String("l")).toString();
            st.password = readPassword(a.value(QLatin1String("p")).toString(), legacy);
            st.dir = a.value(QLatin1String("d")).toString();
            st.ftpHost = a.value(QLatin1String("fh")).toString();
            st.ftpPort = quint16(a.value(QLatin1String("fp")).toString().trimmed().toLongLong());
            list.append(st);
        }
        // Moves past the end of this "st". Without it the next readNextStartElement() would meet
        // that end tag, return false and stop the loop after one entry.
        r.skipCurrentElement();
    }
    // Malformed XML discards the entries already read too, so the result is the full list or none
    // of it.
    if (r.hasError())
        list.clear();
    return list;
}

void Settings::loadStorages()
{
    // Cleared before the key is looked for, so a file without "SF" gives an empty list and not the
    // one loaded earlier.
    storages.clear();
    QSettings s(fileName(), QSettings::IniFormat);
    if (!s.contains(QStringLiteral("SF")))
        return;
    bool legacy = false;
    storages = decodeStorages(s.value(QStringLiteral("SF")).toByteArray(), &legacy);
    // The probe runs only when a plain password was found. The rewrite encodes the whole list
    // again, so entries already protected are protected afresh along with the plain ones.
    if (legacy && protectionWorks()) {
        writeValues(fileName(), {{QStringLiteral("SF"), encodeStorages(storages)}});
    }
}

// The accounts become an array under "EE" in a compact JSON object, then compressed. The key names
// are shared with decodeEmailAccounts().
QByteArray Settings::encodeEmailAccounts(const QList<emailAccount> &list)
{
    QJsonArray arr;
    for (const emailAccount &a : list) {
        QJsonObject o;
        o.insert(QStringLiteral("email"), a.email);
        o.insert(QStringLiteral("sender"), a.sender);
        o.insert(QStringLiteral("smtp"), a.smtp);
        o.insert(QStringLiteral("enc"), a.enc);
        o.insert(QStringLiteral("p"), storedPassword(a.password));
        o.insert(QStringLiteral("port"), int(a.port));
        arr.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("EE"), arr);
    return qCompress(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

QList<emailAccount> Settings::decodeEmailAccounts(const QByteArray &stored, bool *legacy)
{
    QList<emailAccount> list;
    // Content that is not JSON, or has no "EE" array, ends as an empty list without an error,
    // because each Qt accessor falls back to an empty value.
    const QJsonDocument doc = QJsonDocument::fromJson(qUncompressBounded(stored, maxCompoundSize));
    const QJsonArray arr = doc.object().value(QStringLiteral("EE")).toArray();
    for (const QJsonValue &v : arr) {
        const QJsonObject o = v.toObject();
        // Unlike a storage, an account with missing fields is still added: its texts are empty and
        // its numbers 0.
        emailAccount a;
        a.email = o.value(QStringLiteral("email")).toString();
        a.sender = o.value(QStringLiteral("sender")).toString();
        a.smtp = o.value(QStringLiteral("smtp")).toString();
        a.password = readPassword(o.value(QStringLiteral("p")).toString(), legacy);
        a.enc = int(jsonInteger(o.value(QStringLiteral("enc"))));
        a.port = quint16(jsonInteger(o.value(QStringLiteral("port"))));
        list.append(a);
    }
    return list;
}

void Settings::loadEmailAccounts()
{
    emailAccounts.clear();
    QSettings s(fileName(), QSettings::IniFormat);
    if (!s.contains(QStringLiteral("EA")))
        return;
    bool legacy = false;
    emailAccounts = decodeEmailAccounts(s.value(QStringLiteral("EA")).toByteArray(), &legacy);
    // The same guard as for the storages: without working protection, encoding would replace the
    // plain passwords with empty ones.
    if (legacy && protectionWorks()) {
        writeValues(fileName(), {{QStringLiteral("EA"), encodeEmailAccounts(emailAccounts)}});
    }
}

QString Settings::mixedColorName(const QString &colorText)
{
    const QColor c(colorText);
    const QColor base = c.isValid() ? c : QColor(0, 0, 0);
    const QColor white = QColor::fromRgba(0x66ffffffu);
    // A plain average with whole-number division. For "#b0c4de", red is (176 + 255) / 2 = 215,
    // green 225 and blue 238, giving "#d7e1ee"; an invalid colour gives "#7f7f7f".
    const int r = (base.red() + white.red()) / 2;
    const int g = (base.green() + white.green()) / 2;
    const int b = (base.blue() + white.blue()) / 2;
    return QColor(r, g, b).name(QColor::HexRgb).toLower();
}

QString Settings::styleSheet() const
{
    const QString mixed = mixedColorName(color);
    StyleSheetBuilder builder = styleSheetBuilder.load();
    if (!builder)
        return QString();
    return builder(fontFamily, fontSize, color, fontHeight, density, mixed, mixed);
}

// Changes the file only. A Settings object already loaded keeps its old member until it is
// assigned or loaded again.
bool Settings::setValue(const QString &key, const QVariant &value, SettingsFailure *why)
{
    return writeValues(fileName(), {{key, value}}, why);
}

bool Settings::setValues(const SettingsEdit::Values &values, SettingsFailure *why)
{
    return writeValues(fileName(), values, why);
}

QString Settings::value(const QString &key, const QString &defaultValue)
{
    QSettings s(fileName(), QSettings::IniFormat);
    // The default stands in only for a missing key; a key present with an empty value returns the
    // empty text.
    if (!s.contains(key))
        return defaultValue;
    return s.value(key).toString();
}

quint16 Settings::effectiveUdpPartSize(quint16 size)
{
    // Zero is tested before the bounds, which would otherwise turn it into 64. So 0 gives 1000, 10
    // gives 64 and 9000 gives 8192.
    if (size == 0)
        return 1000;
    return qBound<quint16>(64, size, 8192);
}

quint16 Settings::effectiveUdpPort(quint16 port)
{
    return port == 0 ? 91 : port;
}

QStringList Settings::defaultRelayDtls()
{
    return {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
}

QStringList Settings::relayEndpoints(const QString &text)
{
    QStringList list;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString address = part.trimmed();
        // Blank parts do not use up one of the three places: "a, ,b,c,d" gives a, b and c. Whether
        // a part is a valid address is not checked here.
        if (!address.isEmpty() && list.size() < 3)
            list.append(address);
    }
    return list;
}
