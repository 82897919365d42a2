#pragma once

#include "core/settingsedit.h"
#include "core/types.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>

// The manager's own settings, kept in "Zodi6_0.ini" in the program folder (no group), plus the
// autostart flag (an autostart entry named "ZeroRevudaz_startup").
//
// The main window owns one object for the whole run and loads it once; the options dialog
// works on a copy and assigns it back. Copies never carry the icon size or the two lists (see
// the copy constructor). Passwords ("p" in "SF" and "EA", "ProxyPwd") are stored in the
// protected form of platform/dataprotection.h; plain values of older versions still read and
// are rewritten protected.
class Settings : public QObject
{
public:
    // Fills the style sheet template; the window's buildStyleSheet is installed here so that
    // the settings need no widgets.
    using StyleSheetBuilder = QString (*)(const QString &family, int pointSize,
                                          const QString &color, int pixelHeight, int density,
                                          const QString &mixed1, const QString &mixed2);

    Settings();
    // Copies every member except the icon size and the two lists (left invalid and empty).
    Settings(const Settings &other);
    // Copies every member except the icon size and the two lists (left as they were).
    Settings &operator=(const Settings &other);
    ~Settings() override;

    void load();
    // Writes the options of the options dialog, then the autostart entry; false with *why (when
    // given) when the file is not changed: then nothing is, the autostart entry neither. An
    // autostart entry that cannot be written or removed is told in *autostartWhy (when given),
    // and `autostart` then says what is in place; the options are saved all the same.
    bool saveOptions(SettingsFailure *why = nullptr, SettingsFailure *autostartWhy = nullptr);
    void loadStorages();
    void loadEmailAccounts();
    void loadProxy();
    QString styleSheet() const;

    // Writes the key, or the keys in one step; false with *why (when given, naming the file)
    // when the file is not changed. Failures also go to standard error.
    static bool setValue(const QString &key, const QVariant &value, SettingsFailure *why = nullptr);
    static bool setValues(const SettingsEdit::Values &values, SettingsFailure *why = nullptr);
    static QString value(const QString &key, const QString &defaultValue = QString());

    // The settings file: programDir()/Zodi6_0.ini.
    static QString fileName();
    // The language the manager speaks for the program folder, its window and every project's
    // text log alike: the settings file's "Lg", "ru" where it has none (load() then writes it;
    // this reader writes nothing). Every program that writes a project's text log takes its
    // Translator's language from here.
    static QString folderLanguage();
    // The autostart entry name and the value written for it (the quoted program path).
    static QString autostartName();
    static QString autostartCommand();

    // The "Color" colour mixed channel by channel with #66ffffff (alpha ignored), as
    // "#rrggbb". A text that is no colour mixes as black.
    static QString mixedColorName(const QString &color);

    // The stored forms of "SF" and "EA" (passwords protected) and their readers.
    static QByteArray encodeStorages(const QList<fileStorage> &list);
    static QByteArray encodeEmailAccounts(const QList<emailAccount> &list);
    // legacy (when given) is set when a non-empty password was not in the protected form.
    static QList<fileStorage> decodeStorages(const QByteArray &stored, bool *legacy = nullptr);
    static QList<emailAccount> decodeEmailAccounts(const QByteArray &stored,
                                                   bool *legacy = nullptr);

    // Values read without bounds, made safe where they are used: a datagram part size of 0
    // means the default 1000 and the size is kept within 64..8192 bytes; a relay UDP port of
    // 0 means the default 91.
    static quint16 effectiveUdpPartSize(quint16 ups);
    static quint16 effectiveUdpPort(quint16 udp);
    static QStringList defaultRelayDtls();
    // At most three entries of a relay endpoint list, trimmed, without empty ones.
    static QStringList relayEndpoints(const QString &text);

    static void setStyleSheetBuilder(StyleSheetBuilder builder);

    // Members, in the order of the settings table.
    QByteArray geometry;               // "MGeometry"
    QByteArray windowState;            // "MWindowState"
    QString paneSizes;                 // "MSplitter" (ui/panesizes.h)
    QString language;                  // "Lg"
    QString languageName;              // derived from the language code
    QString fontFamily;                // "FF"
    quint8 fontSize = 9;               // "FS", kept within 6..24
    int fontHeight = 0;                // pixel height of (fontFamily, fontSize)
    QSize iconSize;                    // fontHeight + 6 both ways; invalid in copies
    int toolButtonStyle = 2;           // "IStyle"
    QString color;                     // "Color"
    quint8 density = 3;                // "Density"
    bool autostart = false;            // the autostart entry exists
    bool preventSleep = true;          // not stored
    QStringList versions;              // "ZidoVer"
    quint8 wait = 5;                   // "wait", seconds, kept within 1..30
    QString lastPath;                  // "LP"
    int proxyType = 2;                 // "ProxyType"
    QString proxyHost;                 // "ProxyHost"
    quint16 proxyPort = 0;             // "ProxyPort"
    QString proxyLogin;                // "ProxyLogin"
    QString proxyPassword;             // "ProxyPwd" (stored protected)
    QList<fileStorage> storages;       // "SF"
    QList<emailAccount> emailAccounts; // "EA"
    quint16 udp = 91;                  // "udp"
    // The relay endpoints (at most three each, as IP address texts): "relayDtls" and
    // "relayTcp", comma-separated. The project runs no public relay, so the defaults are the
    // stand-in relay's loopback endpoints and no TCP endpoint.
    QStringList relayDtls = defaultRelayDtls();
    QStringList relayTcp;
    quint16 relayTcpPort = 99; // "relayTcpPort", 0 means 99
    int priority = 6;          // "priority", 1..6
    bool log = false;          // "log"
    bool tcp = false;          // "tcp"
    quint16 delay = 0;         // "delay", at most 5000 ms
    quint16 ups = 1000;        // "ups"
    // Bytes of receive buffer each project's LAN datagram listener asks the system for;
    // "udpReceiveBuffer", not shown in the options, 0 or absent means 4 MiB, at most 256 MiB.
    qint64 udpReceiveBuffer = 4 * 1024 * 1024;
    bool restart = false; // "restart"
    // Seconds a LAN connection (DTLS session or TCP connection) may take to log in before it is
    // dropped; "loginLimit", not shown in the options, 0 or absent means 60, at most 3600.
    quint16 loginLimit = 60;
    // The most page cache a project's database connection may hold, in MiB (it gets room for
    // its whole file up to this); "pageCacheMiB", not shown in the options, 0 or absent means
    // 64, at most 65536.
    quint32 pageCacheMiB = 64;
    // Seconds a client's last answer is kept for its resend requests once it has left and no
    // resend request came for it; "resendWindow", not shown in the options, 0 or absent means
    // 60, at most 3600.
    quint16 resendWindow = 60;

private:
    void copyFrom(const Settings &other);
    void updateFontMetrics();
    void pushDisplayValues() const;
};
