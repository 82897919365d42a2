#pragma once

// Plain value types shared by the manager window, the program settings and the project servers.
// They are copied freely (also across threads in queued signals), own nothing but their texts
// and have no behaviour beyond construction and copying.

#include "core/clock.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>

// The properties of one project.
struct dbOwn
{
    quint8 number = 0;       // shown as "#%1"; numbered by the window in the order found
    QString name;            // the project's folder name
    int pageSize = 500;      // "PageSize"
    int type = 0;            // "Type"
    quint16 inactivity = 60; // minutes, "Inactivity", kept within 1..720
    QString storageName;     // "SN"
    int usersObjId = -1;     // "UsersObj", -1 none
    QString usersObjName;    // "UsersObjName"
    QString login;           // "Login"
    QString password;        // "Dw"
    bool chat = true;        // "Chat"
    int lastRelayIndex = 0;  // "LMI"
    int port = 0;            // "PortM", 0 lets the system choose
};

// A cloud file storage that projects hand to their clients.
struct fileStorage
{
    QString name;
    int type = 0; // 2 Yandex Disk (WebDAV), 3 Google Drive
    QString login;
    QString password;
    QString dir;
    QString ftpHost;
    quint16 ftpPort = 0;
};

// An SMTP account for notification e-mails.
struct emailAccount
{
    QString email;
    QString sender;
    QString smtp;
    int enc = 0; // 0 none, 1 SSL from the start, 2 STARTTLS
    QString password;
    quint16 port = 0;
};

// One line of the window's event monitor; the time is taken at construction (Clock::now) and
// kept by copies.
struct monitorRecord
{
    monitorRecord() = default;
    monitorRecord(const QString &event, const QString &info)
        : time(Clock::now())
        , info(info)
        , event(event)
    {}

    QDateTime time;
    QString info;
    QString event;
};

struct Enums
{
    // Code of every packet and answer of the client protocol (one signed byte). Codes without a
    // name are used as plain numbers; negative values are error answers.
    enum RCode : qint8 {
        RC_Login = 2,
        RC_Resend = 99,
        RC_ManagerHello = 100,
        RC_Dock = 101,
        RC_Heartbeat = 102,
        RC_ManagerBye = 103,
        RC_ClientGoodbye = 105,
        RC_ToClient = 106,
        RC_FromClient = 107,
        RC_ClientList = 108,
        RC_ManagerNewIps = 109,
        RC_Ack = 110,
        RC_Ping = 112,
    };

    // State of a project server, as the window shows it (the values match Icons::state).
    enum ThreadState {
        TS_Stopped = 0,
        TS_Running = 1,
        TS_Starting = 2,
    };
};

Q_DECLARE_METATYPE(dbOwn)
Q_DECLARE_METATYPE(fileStorage)
Q_DECLARE_METATYPE(emailAccount)
Q_DECLARE_METATYPE(monitorRecord)
Q_DECLARE_METATYPE(Enums::RCode)
Q_DECLARE_METATYPE(Enums::ThreadState)

// Registers "emailAccount", "monitorRecord", "Enums::ThreadState" and "Enums::RCode" (and the
// other value types) for queued connections. Idempotent, safe from any thread.
void registerSharedMetaTypes();
