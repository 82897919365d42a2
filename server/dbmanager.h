#pragma once

// The server of one project. The manager window makes one per started project, moves it into a
// QThread of its own and starts the thread; from then on every member is touched only in that
// thread. The window reaches the server only by queued invocation of its slots by name
// ("work", "relaunch", "setAcceptedVersions", "preparingToDie", ...) and sees its state only as
// the ServerState value of snapshot(); the server reaches the window only through its signals.
// Its state is private: the request processor uses it through RequestHost, tests through the
// named methods below.
//
// States and transitions:
//   made     -> (QThread::started -> threadStarted -> Load)        loaded | failed
//   loaded   database held with an exclusive lock, structure, users, templates and resources
//            known; the e-mail notification schedule built (its timer runs when the project has
//            a valid rule); DbLoadFinished(name, true). Nothing is served yet. The database is
//            one that exists (never made by the load), opened under the served mark taken on it
//            first and checked to be the file the connection locked; the settings' users object
//            is one the structure has, or none (-1).
//   failed   DbLoadFinished(name, false) after one failure report (reportFailure): what could
//            not be used (folder, database, structure, users object, lock), where, the system's
//            cause (an interrupted restore that left its staging folder, for a missing one) and
//            what to do, in the monitor, the text log whatever the "log" setting and on standard
//            error; the snapshot's loadFailure holds it. Idle until stopped.
//   loaded   -> work: listeners bound, timers made, launch (relay)  working
//   working  requests arrive from the transports and go through processRequest.
//   any      -> preparingToDie: stopping set, listeners and relay closed, every client of every
//            table dropped, databases and log closed; Finished.
// Invariants: listeners and timers are null until work (the e-mail timer belongs to
// EmailNotifications); `stopping` never goes back to false
// after preparingToDie; a client id is in at most one LAN table (TCP and datagram clients share
// the id range), and answers to a LAN client follow the table that holds it.
//
// The code is split by concern: dbmanager.cpp (construction, lookups, small slots),
// dbmanager_lifecycle.cpp (work, listeners, stop, session end), dbmanager_loading.cpp (Load),
// dbmanager_routing.cpp (processRequest), dbmanager_sending.cpp (answer paths),
// dbmanager_files.cpp (resources and attached files), dbmanager_tcp.cpp (LAN TCP clients),
// dbmanager_sessions.cpp (client list, idle cleaning, LAN addresses), dbmanager_internet.cpp
// (internet clients through the relay), dbmanager_repeats.cpp (a datagram client's repeat of
// its last handled request).

#include "core/logger.h"
#include "core/types.h"
#include "platform/servedprojectlock.h"
#include "requests/requesthost.h"
#include "server/answerbuilder.h"
#include "server/clienttable.h"
#include "server/emailnotifications.h"
#include "server/lanaddresses.h"
#include "server/loginthrottle.h"
#include "server/nightlyjob.h"
#include "server/reassembly.h"
#include "server/sendqueue.h"
#include "server/serverstate.h"
#include "server/sessionlife.h"
#include "server/storagefault.h"
#include "server/streamlanes.h"
#include "server/uploadbudget.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QHostAddress>

#include <functional>
#include <memory>
#include <optional>

class DtlsServer;
class RelayConnection;
class Recalculation;
class QTcpSocket;
class QTimer;
class Settings;
class TcpClient;
class TcpServer;
class VirtClient;
class omField;
class omForm;
class omObject;
class packetUdp;
struct PacketFields;
struct DatagramPart;

class DBManager
    : public QObject
    , public RequestHost
{
    Q_OBJECT
public:
    DBManager(const dbOwn &project, const fileStorage &storage, quint16 filePort,
              const Settings &settings);
    ~DBManager() override;

    // Where processRequest sends a request, by its code.
    enum class Route {
        Batch,         // 4, 5, 6, 9, 10, 11, 24, 25, 27, 28, 40, 41, 42: the batch dispatcher
        Thumbnail,     // 12: a resource image's thumbnail
        ResourceFile,  // 44: a whole resource file
        Unlock,        // 22: release of a record lock
        EmailNow,      // 45: send a notification e-mail now
        AttachedFiles, // 46: attached files
        SingleShot     // every other code: Germ::dispatchRequest
    };
    static Route routeFor(qint8 code);

    // --- The request processor's host (requests/requesthost.h) --------------------------------
    QString projectName() const override { return name; }
    QString projectFolder() const override;
    QSqlDatabase database() const override { return db; }
    bool databaseLoaded() const override { return dbLoaded; }
    void databaseFailed(bool write) override;
    void databaseWritten() override;
    // Whether the database's file system failed and writes have not succeeded since.
    const StorageFault &storageFaults() const { return storageFault; }
    bool logEnabled() const override { return logOn; }
    QString statementHead(const QString &key) const override { return statementHeads.value(key); }
    int pageSize() const override { return pageRows; }
    int usersObjectId() const override { return usersOid; }
    omObject *objectById(int id) const override;
    const QList<omObject *> &loadedObjects() const override { return objects; }
    omForm *formById(int id) const override;
    QList<omForm *> formsOfTypeForObject(int objectId, int formType) const override;
    void answer(quint8 clientId, bool isInet, quint8 clientPN, int code,
                const QString &text) override;
    void answerBytes(quint8 clientId, bool isInet, quint8 clientPN, int code,
                     const QByteArray &bytes) override;
    void answerFile(quint8 clientId, bool isInet, quint8 clientPN, int code,
                    const QByteArray &header, const QString &path, qint64 fileSize) override;
    void subscribe(quint8 clientId, bool isInet, int objectId) override;
    const QHash<ClientKey, int> &subscriptions() const override { return subscribed; }
    bool tableTotal(const QString &alias, qlonglong *total) const override;
    void setTableTotal(const QString &alias, qlonglong total) override;
    void forgetTableTotals() override { tableTotals.clear(); }
    // The "log" setting (details of requests in the text log).
    void setLogEnabled(bool on) { logOn = on; }

    // --- What the server shows of its state ---------------------------------------------------
    // The window's view of the server, taken in the server's thread. Without clients, only the
    // header (the client count stays, the client list is left empty): for reports that change
    // one client's values, which come with every ping.
    ServerState snapshot(bool withClients = true) const;
    bool isStopping() const { return stopping; }
    // Seconds a client may stay silent before it is dropped.
    int idleLimitSeconds() const { return idleLimit; }
    // Tests: an inactivity limit in seconds (the project's is whole minutes).
    void setIdleLimitSeconds(int seconds) { idleLimit = seconds; }
    // How long a LAN connection may stay without logging in, in ms.
    qint64 loginLimit() const { return loginLimitMs; }
    QString projectsFolder() const { return projectsRoot; }
    // The loaded structure: its text, object order, forms, templates and resources.
    QString loadedStructureText() const { return structureText; }
    QStringList objectSequence() const { return objectSeq; }
    const QList<omForm *> &loadedForms() const { return forms; }
    QStringList loadedTemplateIds() const { return templateIds; }
    const QMap<QString, QString> &loadedResources() const { return resources; }
    QString projectNumberTag() const { return numberTag; }
    const QHash<QString, QString> &allStatementHeads() const { return statementHeads; }
    QSqlDatabase chatDatabase() const { return chatDb; }
    // The data log's table (opened on first use).
    QSqlDatabase dataLogDatabase() { return logger.database(); }
    // The users object as loading found it: the login and password fields (-1 when missing),
    // and the fields of the user data sent at login, by name and by path.
    struct UsersLayout
    {
        int objectId = -1;
        int loginFieldId = -1;
        int passwordFieldId = -1;
        QStringList fieldNames;
        QStringList fieldPaths;
    };
    UsersLayout usersLayout() const;
    // Record key ("objId:recId") -> the client holding its lock.
    const QHash<QString, ClientKey> &recordLocks() const { return locks; }
    // The listeners while working (null otherwise) and their ports.
    DtlsServer *datagramListener() const { return dtlsServer; }
    // Where every datagram for a LAN datagram client or through the relay waits for its time.
    SendQueue *datagramQueue() { return &sendQueue; }
    AnswerBuilder *answerBuilder() { return &answers; }
    // What the messages still arriving hold (tests).
    const UploadBudget &uploadBudget() const { return uploads; }
    // What the TCP connections of the project hold unsent, ended ones until they close, and
    // the relay's (charged to the project's budget).
    qint64 streamedBytes() const;
    // Ended TCP connections still sending their notice.
    int endedConnectionCount() const { return int(endedConnections.size()); }
    // The lanes of the relay's TCP connection (TCP relay mode).
    StreamLanes *relayStreamLanes() { return &relayLanes; }
    // Releases the answers kept for resends for which no resend can come any more: no resend
    // request within the resend window and nothing of the client's still waiting to leave.
    // Runs on every idle-cleaning tick; returns how many were released.
    int releaseStaleAnswers();
    // What the datagram clients' kept answers hold, counted from the clients (so also while a
    // relay association that carried them is being replaced).
    qint64 keptAnswerBytes() const;
    // How long a kept answer whose datagrams have all left stays safe from being released to
    // make room for another client's large answer (Settings-free: the time a client takes to
    // ask for the parts it missed).
    qint64 keptGraceMs = 5000;
    TcpServer *tcpListener() const { return tcpServer; }
    quint16 datagramPort() const { return lanUdpPort; }
    quint16 tcpPort() const { return lanTcpPort; }
    // Whether a datagram message is waiting for its missing parts.
    bool reassemblyPending() const;

    // --- The client tables ----------------------------------------------------------------------
    // Clients are added by their login; these add or take one as it stands (the server becomes
    // or stays its parent). Taking removes it from the table without closing or informing.
    int lanClientCount() const { return lanClients.size(); }
    int tcpClientCount() const { return tcpClients.size(); }
    int midClientCount() const { return midClients.size(); }
    void addLanClient(quint8 id, VirtClient *client) { lanClients.insert(id, client); }
    void addMidClient(quint8 id, VirtClient *client) { midClients.insert(id, client); }
    void addTcpClient(quint8 id, TcpClient *client) { tcpClients.insert(id, client); }
    VirtClient *takeLanClient(quint8 id) { return lanClients.take(id); }
    TcpClient *takeTcpClient(quint8 id) { return tcpClients.take(id); }

    // --- Settings the relay or the window give --------------------------------------------------
    // Transport mode of the relay: datagrams (DTLS) or TCP.
    void setRelayOverDtls(bool overDtls) { relayOverDtls = overDtls; }
    // The relay's TCP connection (TCP mode); null when none. The internet clients' answers share
    // it through relayLanes when it is a StreamSocket (as the relay connection makes them).
    void setRelaySocket(QTcpSocket *socket);
    // The relay's dock answer asks for the promo page at login.
    void setPromoWanted(bool wanted) { sendPromo = wanted; }
    // How long opening statements wait for a database another program holds, in ms.
    void setBusyTimeout(int ms) { busyTimeoutMs = ms; }
    // The relay connection's state (0 stopped, 1 connected, 2 automatic reconnection), reported
    // to the window by StatusChanged.
    void setRelayStatus(int state);
    // The relay connection (made by work; null before).
    RelayConnection *relayConnection() const { return relay; }

    // --- Lookups and properties ---------------------------------------------------------------
    // The folder `name` under projectsRoot; made when missing and `create` is set; otherwise
    // the projects folder itself.
    QDir projectDir(const QString &name, bool create) const;
    void applyProperties(const dbOwn &project);

    // --- Routing and answers ------------------------------------------------------------------
    void processRequest(quint8 clientId, bool isInet, qint8 code, quint8 clientPN,
                        const QByteArray &payload);
    void sendToMidClient(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                         const QByteArray &data, quint8 sendInterval);
    void sendToLanClient(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &data,
                         quint8 sendInterval);
    void sendTcpSocket(QTcpSocket *socket, qint8 code, qint8 subcode, quint8 clientId,
                       const QByteArray &data);
    void sendToRelay(qint8 code, quint8 clientPN, const QByteArray &data, quint8 sendInterval);
    void resendToLanClient(const packetUdp &packet, const QString &address, quint16 port,
                           quint8 sendInterval, const QList<quint16> &parts);
    // `lane` names the internet client the packet is for when its own client id does not (an
    // acknowledgement carries id 0); -1: the packet's client id.
    void resendToRelay(const packetUdp &packet, quint8 sendInterval, const QList<quint16> &parts,
                       int lane = -1);
    void sendErrorToMidClient(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &data);

    // The server's own request handlers (resources and attached files, record locks, e-mail).
    void resourceRequest(quint8 clientId, bool isInet, quint8 clientPN, const QString &fileName,
                         bool wholeFile);
    void fileRequest(quint8 clientId, bool isInet, quint8 clientPN, const QByteArray &json);
    QString lockRecord(quint8 clientId, bool isInet, const QString &text) override;
    void unlockRecord(quint8 clientId, bool isInet, const QString &text) override;
    // Request 45: one e-mail notification record goes out now (server/emailnotifications.h).
    void sendEmailNow(const QString &text);
    // The e-mail notifications: their schedule, accounts and sending.
    EmailNotifications &emailNotifications() { return emails; }
    // The display text of a stored value of a field of a loaded object (requests/displayvalues.h).
    QString fieldValueText(const QString &value, const omObject *object,
                           const omField *field) const;

    // --- Resources and attached files (dbmanager_files.cpp) -----------------------------------
    // The "_files" folder of db, made when missing, when db names this server's own project and
    // its folder exists; empty for any other name (the projects folder never stands in).
    QString filesDir(const QString &db) const;
    // The four attached-file requests of code 46; each answers through send.
    void fileGet(quint8 clientId, bool isInet, quint8 clientPN, const QString &db, int objId,
                 int rid, const QString &fn, bool thumbnail);
    void fileExist(quint8 clientId, bool isInet, quint8 clientPN, const QString &db, int objId,
                   int rid, const QStringList &names);
    // contentAccepted false: the content was refused for its size before decoding.
    void fileStore(quint8 clientId, bool isInet, quint8 clientPN, const QString &db, int objId,
                   int rid, const QString &fn, const QByteArray &content, bool contentAccepted);
    void fileDelete(quint8 clientId, bool isInet, quint8 clientPN, const QString &db, int objId,
                    int rid, const QString &fn);
    // A resource answer (codes 12 and 44) on the path of the client's kind.
    void sendResourceAnswer(quint8 clientId, bool isInet, quint8 clientPN, qint8 code,
                            const QByteArray &data);
    // --- end of resources and attached files ---------------------------------------------------

    // --- Record locks, client names and the data log (dbmanager_locks.cpp) --------------------
    // Whether key ("objId:recId") is locked; holder = the holder's account name when it is.
    bool lockHolder(const QString &key, QString &holder) override;
    // Account name (accountForm) or display name of a client; "" for an unknown client.
    QString clientName(quint8 clientId, bool isInet, bool accountForm) const override;
    QString clientDevice(quint8 clientId, bool isInet) const override;
    QString clientAddress(quint8 clientId, bool isInet) const override;
    // One data event in the project's log table (timeout in seconds).
    void logAction(quint8 clientId, bool isInet, int action, const QString &obj,
                   const QString &recKey, const QString &doc, int timeout) override;

    // --- Record writes (dbmanager_writes.cpp) --------------------------------------------------
    // Rebuilds the pending e-mail notification records of the object after its records changed.
    void UpdateEmailNotifRecords(int objectId) override;
    // --- end of record writes ------------------------------------------------------------------

    // --- Nightly jobs (server/nightlyjob.h, server/recalculation.h) ---------------------------
    bool autoBackup();
    // Whether the day's backup is being made (it runs between requests, then in a worker).
    bool backupRunning() const;
    // A backup runs, or one is to follow (the day's stamp being written, or one of an earlier
    // date that just ended).
    bool backupPending() const;
    // What became of the last backup the nightly job decided on, as the job knows it.
    NightlyJob::BackupOutcome lastBackup() const;
    // The nightly job's stamp ("td") is being written; its backup follows.
    bool stampPending() const;
    // Why the nightly job's last stamp ("td") is not saved; empty when it is.
    QString stampFailure() const;
    bool needsDailyRecalc(const omObject *object) const;
    bool prepareRecalc(int objId);
    bool doRecalcObj(int objId);
    Recalculation &recalculation() { return *recalc; }

    // --- LAN datagram clients (dbmanager_datagrams.cpp) ---------------------------------------
    // One complete packet of a LAN datagram client.
    void clientSockRR(const packetUdp &packet, const QString &address, quint16 port);
    // The error answer to a datagram client (not kept as its last answer).
    void sendError(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload,
                   const QString &address, quint16 port);

    // --- Internet clients through the relay (dbmanager_internet.cpp) --------------------------
    // A decrypted datagram of the current relay association (sender: the relay), as the relay
    // connection read it; the byte form reads it first.
    void relayDatagramReceived(const DatagramPart &read, const QString &senderIp,
                               quint16 senderPort);
    void relayDatagramReceived(const QByteArray &datagram, const QString &senderIp,
                               quint16 senderPort);
    // One whole message of the relay over DTLS.
    void relayMessage(const packetUdp &packet, const QString &senderIp, quint16 senderPort);
    // One frame of the relay's TCP socket that the relay connection does not read.
    void relayFrameReceived(const PacketFields &packet, QTcpSocket *socket);
    // Bytes of a frame for an internet client still arriving on the relay's TCP socket, and the
    // last of them: pieces of an upload of that client (SessionLife::pieceTaken; `bytes` came
    // since the last notice of the frame, `whole` with the bytes that completed it).
    void relayFrameArriving(quint8 clientId, qint8 code, qint8 subcode, qint32 length, qint64 bytes,
                            bool started, bool whole);
    // The login of an internet client the server does not know; overDtls: the id is the
    // header's, else the frame's (a "CID" key naming another id is refused).
    void loginMidClient(quint8 clientId, quint8 clientPN, const QByteArray &payload,
                        const QString &relayAddress, quint16 relayPort, bool overDtls);
    // A login under the id of a running internet session: the repeat of the session's accepted
    // login before any other request gets its kept answer; any other ends the session (told)
    // and is answered on its own (loginMidClient).
    void loginOverMidSession(VirtClient *client, quint8 clientPN, const QByteArray &payload,
                             const QString &relayAddress, quint16 relayPort, bool overDtls);
    VirtClient *midClientById(quint8 id) const { return midClients.value(id); }
    TcpClient *tcpClientById(quint8 id) const { return tcpClients.value(id); }
    // The relay's ping time (100 before a relay connection exists).
    quint8 relayPingTime() const;

    // --- LAN TCP clients (dbmanager_tcp.cpp) --------------------------------------------------
    // Largest frame a connection may send before its login is accepted; a longer one closes it.
    static constexpr qint32 maxLoginFrameLength = 1024 * 1024;
    // Connects (or disconnects) the connection's readyRead and disconnected to the server.
    void connectTcpClient(TcpClient *connection, bool on);
    // The error answer over TCP; with clean the client's session ends.
    void sendError(TcpClient *connection, qint8 code, bool clean, const QByteArray &payload);
    // The login of a connection that has not logged in.
    void loginTcpClient(TcpClient *connection, const QByteArray &payload);

    // --- Client list, idle cleaning and LAN addresses (dbmanager_sessions.cpp) ----------------
    // Idle cleaning runs every 10 s from work on; the relay connection re-arms it (60 s on a TCP
    // dock). A datagram client silent longer than heartbeatLimitSeconds is ended.
    static constexpr int defaultIdleCleaningMs = 10000;
    static constexpr int heartbeatLimitSeconds = 25;
    void setIdleCleaningInterval(int ms);
    // The timer's interval while it runs, else 0.
    int idleCleaningInterval() const;
    // The client list (code 108): {"N": project, "CL": LAN client count, "CI": "3,7"}.
    QByteArray clientListText() const;
    // Emits clientListReady and sends the list on the relay's path.
    void sendClientList();
    // The server's LAN addresses as the last idle tick found them (LanAddresses).
    void refreshLanAddresses();
    QByteArray lanIpv4Blob() const { return lanAddresses.ipv4(); }
    QByteArray lanIpv6Blob() const { return lanAddresses.ipv6(); }
    bool lanAddressesChanged() const { return lanAddresses.changed(); }
    // Where the refresh reads the machine's addresses; unset: the network interfaces.
    void setHostAddressSource(std::function<QList<QHostAddress>()> source);

    // --- Login (dbmanager_login.cpp) -----------------------------------------------------------
    // The fields of a login request. The password is held only while the login is checked.
    struct LoginFields
    {
        QString login;
        QString password;
        QString computer;
        QString osUser;
        QString version;
        int os = 1;
        int authEmpty = 0;
    };
    // False when the payload is not a JSON object (or an empty one).
    static bool parseLogin(const QByteArray &payload, LoginFields &fields);
    // The checks in order: RC_Login (accepted, with the forms and the user data), -103, -100,
    // -101, or databaseFailedCode when a statement of the checks failed (the server's fault,
    // never a wrong password). Without a users object the login is emptied.
    // A login when every LAN client id is held: the server is full.
    static constexpr qint8 serverFullCode = -102;
    // A login that could not be checked because the project's database failed; the payload is
    // the error text of a failed database operation.
    static constexpr qint8 databaseFailedCode = -104;
    static QByteArray databaseFailedText();
    int loginVerdict(LoginFields &fields, QString &allowedForms, QString &userDataText);
    // The login of a datagram client that is not known yet.
    void loginLanClient(const packetUdp &packet, const QString &address, quint16 port);
    // The login's own answer, no session at its peer now: held by the throttle, refused or
    // accepted (a new session).
    void answerLanLogin(const packetUdp &packet, LoginFields &fields, const QString &address,
                        quint16 port);
    // The acknowledgement of a LAN datagram login, which tells the client its id.
    void acknowledgeLogin(quint8 clientPN, quint8 clientId, const QString &address, quint16 port);
    bool authUser(const QString &login, const QString &password);
    QString userData(const QString &login, const QString &password);
    bool rightsTableExists();
    QStringList allowedFormsOf(const QString &login, const QString &password);
    // A statement of the login's checks failed: told, and the login answers databaseFailedCode.
    void loginQueryFailed();
    // f0 of the user's record, -1 when none matches.
    int userRecordId(const QString &login, const QString &password);
    void sendLoginAccepted(quint8 clientId, bool isInet, quint8 clientPN,
                           const QString &allowedForms, const QString &userDataText);
    QString storageText() const;
    QString promoPage() const;
    // The first LAN id from 2 to 255 that no LAN client holds; 0 when every one is held.
    quint8 nextClientId() const;
    VirtClient *lanClientById(quint8 id) const;
    // The failed logins per address and the logins held meanwhile.
    const LoginThrottle &loginAttempts() const { return loginThrottle; }

    // --- Loading steps ------------------------------------------------------------------------
    // A step that fails gives, in failure, what it could not use, where and why, and what to do.
    bool openProjectDb(QString *failure = nullptr);
    void closeProjectDb();
    void closeChatDb();
    bool loadStructure(QString *failure = nullptr);
    void clearStructure();
    void collectTemplateIds();
    // The users object whose records log in (-1: none, every login is accepted with every
    // form). False for an object the structure lacks, and for 0 (never a users object, and
    // what a settings value that is no number reads as): its id is kept with no login field,
    // so that every login is refused.
    bool setUsersOid(int usersOid);
    QString userFieldName(const omField *field) const;
    QString userFieldPath(const omObject *users, const omField *field) const;
    // The served mark, then the open of the existing database and its exclusive lock; info
    // receives the short text of a failure.
    bool lockDatabase(QString *failure = nullptr, QString *info = nullptr);
    // A failure of the project: the monitor record (its text, and what in info), the text log
    // whatever the "log" setting, and standard error.
    void reportFailure(const QString &text, const QString &what);
    // Held while the database is open: the mark that this manager serves the project.
    ServedProjectLock servedLock;
    void collectResources();
    bool openChatDb();

    // --- Work and stop steps ------------------------------------------------------------------
    void bindListeners();
    void wireSignals(bool on);
    // Why the server ends a session (SessionLife::EndReason): what the notice that ends it says.
    using EndReason = SessionLife::EndReason;
    // The one end path of every session (its SessionLife: Open -> Ending -> Finishing ->
    // Closed), whatever ends it: idle, heartbeat, stall, a new login, bad input, the listeners'
    // ends, the window's Disconnect, a stop, a lost relay. A session the server removes
    // (`removed`) is told first, on the client's own transport, with the notice of `why` (code
    // 3, kind 16): ahead of every answer that had not begun to leave (dropped), then the DTLS
    // close alert or the TCP connection's close once the notice has left, within
    // SessionLife::finishLimitMs (internet clients: through the relay, ahead of the frames not
    // yet on its connection, before the client list without them).
    void cleanLANClient(quint8 clientId, bool informMiddler, bool removed,
                        EndReason why = EndReason::Removed);
    // cleanLANClient; without dropPeer the client's DTLS session or TCP connection stays open
    // (a login that replaces the session it came over; reopenTcpConnection).
    void endLanSession(quint8 clientId, bool informMiddler, bool removed, bool dropPeer,
                       EndReason why = EndReason::Removed);
    void cleanMidClient(quint8 clientId, bool informMiddler, bool removed,
                        EndReason why = EndReason::Removed);
    // How long a stop waits for the notices of its clients to leave (within the 5 s the
    // program's stop may take).
    static constexpr qint64 stopLimitMs = 3000;
    // The notice that ends a session, sent to the client on its transport (nothing for Told).
    void tellSessionEnd(quint8 clientId, bool isInet, EndReason why);
    static QByteArray sessionEndNotice(EndReason why);
    // An idle tick's verdict that ends a session for its upload (Trickle, Overlong): the text-log
    // line that names the reason for `client`; false for any other verdict.
    bool uploadEnd(const SessionLife &life, SessionLife::Verdict verdict,
                   const QString &client) const;
    // Whether an answer the client asked for (answersRequest) is on its way to it: built,
    // waiting, or on its connection or the relay's until its peer has taken it. What is pushed
    // to it unasked (change notices, the window's messages) never counts.
    bool answerLeaving(quint8 clientId, bool isInet) const;
    // Whether the packet answers what its client asked (SessionLife::isAnswer of its own code).
    static bool answersRequest(const packetUdp &packet);
    // An ended TCP connection (its session out of the table): its reading is held and what it
    // had read dropped, the answers that had not begun to leave are dropped, the notice goes
    // behind a frame partly written, and the connection closes once that has left or at
    // `limitMs` at the latest (finishSweep). Without a notice it closes at once. The notice goes
    // under `clientPN` (0: a session's end).
    void finishEndedConnection(TcpClient *connection, const QByteArray &notice, qint64 limitMs,
                               quint8 clientPN = 0);
    void closeEndedConnection(TcpClient *connection);
    // Closes the ended connections past their limit.
    void sweepEndedConnections();
    // The stop's last steps, once every notice has left or the stop's limit has passed.
    void finishStop();
    bool stopDrained() const;

    // Where datagram messages leave in place of the DTLS listener (LAN clients) and the relay
    // association (internet clients) when set; tests capture the answer paths with it.
    enum class DatagramPath { Lan, Relay };
    using DatagramTap =
        std::function<void(DatagramPath path, const packetUdp &packet, const QString &address,
                           quint16 port, quint8 sendInterval, const QList<quint16> &parts)>;
    void setDatagramTap(DatagramTap tap) { datagramTap = std::move(tap); }

signals:
    void ClientEnter(QString name);
    void ClientExit(QString name);
    void ClientParamsChanged(QString name, uchar clientId, bool inetClient, uchar sendInterval,
                             uchar pingTime);
    void StatusChanged();
    void LogData(QString data);
    void AddMonitorRecord(QString name, monitorRecord record);
    void DbLoadFinished(QString name, bool dbLoaded);
    void HostConnecting(QString name, int connecting);
    void Finished();
    // Every client list the server sends to the relay (sendClientList), as its JSON text.
    void clientListReady(QByteArray list);

public slots:
    // The client versions a login accepts; empty: any.
    void setAcceptedVersions(QStringList versions);
    // A new launch of a loaded server (the project's properties read again): an automatic
    // reconnection state is reset, the properties applied, then launch.
    void relaunch(dbOwn properties);
    void threadStarted();
    void work();
    void Load();
    void launch();
    void launchUDP();
    void launchTCP();
    void send(uchar clientId, bool isInet, uchar clientPN, Enums::RCode code, QString textUtf8);
    void send(uchar clientId, bool isInet, uchar clientPN, Enums::RCode code, QByteArray dataUtf8);
    void cleanLANClients(QList<quint8> clientIds, bool informMiddler);
    void cleanMidClients(QList<quint8> clientIds, bool informMiddler);
    void setEmailAccounts(QList<emailAccount> emailAccounts);
    void preparingToDie();
    void autoBackup_RecalcAll_ForToday();
    void checkEmailNotifications();
    void timerEmailTimeout();
    void setStopped(bool stop);
    void getLog(qint64 filterStart, qint64 filterEnd);

protected slots:
    void logDataReady(QString data);
    void tcpMidError(QAbstractSocket::SocketError error);
    void peerConnectionReady(QString name);
    void startTimerEmail();
    void updateEmailAccounts(QList<emailAccount> accounts);

    // Handlers of the listeners and timers that wireSignals connects.
    void dtlsErrorMessage(QString message);
    void dtlsIgnoredMessage(QString message);
    void lanDatagramReceived(QByteArray data, QString clientIP, ushort port);
    void dtlsPeerRestarted(QString clientIP, ushort port);
    void dtlsSessionEnding(QString clientIP, ushort port);
    void dtlsLogMessage(QString message);
    void newTcpClient(TcpClient *connection);
    void tcpClientReadyRead();
    void clientDisconnected();
    void midTimeout();
    void heartbeatTick();
    void cleanIdleClients();
    void pollRelaySocket();
    void reassemblyTimeout();
    // Checks the held logins whose time has come (loginThrottle) and arms the timer for the rest.
    void releaseHeldLogins();

private:
    void monitor(const QString &event, const QString &info = QString());
    void log(const QString &text) const;
    void releaseClientState(quint8 clientId, bool isInet);
    // The id of the LAN datagram client at the address (without "::ffff:") and port; 0 when none
    // (through the table's index: it is asked for datagrams and listener events).
    quint8 lanClientAt(const QString &address, quint16 port) const;
    // A part of a datagram client's message into its reassembly: an acknowledgement is a sign
    // of life whatever its number, the kept answer is forgotten once delivered, and a started
    // message starts the sweep for missing parts. Nothing when no message follows: the part is
    // refused (logged) or a duplicate.
    std::optional<Reassembly::Outcome> takePart(VirtClient *client, const Reassembly::Part &part,
                                                const QDateTime &now);
    // A message of a client begins (its first part or the head of its frame): `charge` takes
    // its `bytes` of the project's upload budget (server/uploadbudget.h), or, when they do not
    // fit, the message is refused: one text-log line naming the room and its figures, and the
    // client is told under the message's packet number (over `connection` when it has not
    // logged in) that the server is busy, or that the message is too long when it is longer than
    // one of its sender may ever hold. False: refused.
    bool chargeUpload(UploadBudget::Charge &charge, qint64 bytes, UploadBudget::Sender sender,
                      quint8 clientId, bool isInet, quint8 clientPN,
                      TcpClient *connection = nullptr);
    // A notice to a client of the relay that has no session (a refused message of it).
    void tellStranger(quint8 clientId, quint8 clientPN, const QByteArray &notice);
    // The room of the upload budget that `sender`'s messages take, with its figures, for the
    // text log.
    QString uploadRoomText(UploadBudget::Sender sender) const;
    // The frame of the connection still arriving: charged once its head is in, given back once
    // whole; refused, its bytes are skipped as they come.
    void chargeTcpFrame(TcpClient *connection);
    // A frame length the connection may not send (`length` as sent, above `limit`): logged, its
    // client told that its request is too long, and the connection closed (a session ends).
    void refuseTcpFrameLength(TcpClient *connection, quint32 length, qint32 limit);
    // The answer that tells a client its message was not taken: the server is busy.
    static QByteArray busyNotice();
    // Messages in progress that stopped (SessionLife::uploadStopped), at the idle tick, on every
    // transport (dbmanager_unfinished.cpp): each is given up, its room in the bound returned and
    // what it held dropped (its later parts or bytes dropped as they come), and its client told
    // under its packet number to send it again; the session goes on.
    void giveUpStoppedUploads(const QDateTime &now);
    // One text-log line for `client` and the notice under the message's packet number: its
    // message, `what` (its packet, parts or bytes), stopped arriving and was given up.
    void tellGivenUp(quint8 clientId, bool isInet, quint8 clientPN, const QString &client,
                     const QString &what);
    // A message longer than its transport takes, of a session that goes on (datagrams): one
    // text-log line, and the client told under its packet number that it was not taken.
    void tellTooLong(quint8 clientId, bool isInet, quint8 clientPN, const QString &what);
    // The text-log line of a datagram login of `parts` parts, refused before the login (its
    // client is told by the reader, which knows its peer).
    void tellLoginTooLong(const QString &client, quint8 clientPN, int parts);
    // The answers (kind 17) that tell a client its message was given up, or was too long.
    static QByteArray givenUpNotice();
    static QByteArray tooLongNotice();
    // The ", its message of ... unfinished ..." tail of the line that ends a datagram session.
    static QString unfinishedUpload(const VirtClient *client);
    // A repeat of the client's last handled request (dbmanager_repeats.cpp): acknowledged (when
    // `acknowledge`, as a single-part request is) and answered again whole from the kept answer,
    // only acknowledged while the first answer is still on its way, or, for a request that
    // changed data whose answer can no longer be given, answered with an error that says so;
    // false when it is to be handled again (a read or a login whose answer was given up).
    bool answerRepeat(VirtClient *client, bool isInet, bool acknowledge, quint8 clientPN);
    // A login from a client of a running session: the login that opened it, repeated before
    // any other request, is answered again in that session (true), from the kept accept answer
    // or checked again; false for any other login, which ends the session.
    bool answerLoginRepeat(VirtClient *client, bool isInet, quint8 clientPN,
                           const QByteArray &payload);
    // The client's request of the packet number, own code and payload is about to be handled:
    // the client has moved on, so a held answer of its request before goes.
    void noteHandled(VirtClient *client, bool isInet, quint8 clientPN, qint8 code,
                     const QByteArray &payload);
    // Whether the client's kept answer is that of a request that changed data or of its login:
    // kept until the client's next request or the end of its session.
    static bool keptAnswerHeld(const VirtClient *client);
    void readTcpFrames(TcpClient *connection);
    // Posts one further read of the connection's buffer (at most one waits at a time).
    void readTcpFramesLater(TcpClient *connection);
    void handleTcpFrame(TcpClient *connection, const QByteArray &body, qint64 available);
    // A LAN TCP client's answer (its frame's fields, payload as made): through `answers`, in the
    // order of the client's requests, then written from its compressed bytes (deliverAnswer).
    void sendToTcpClient(quint8 clientId, TcpClient *connection, const packetUdp &packet);
    // What the client's answers hold unsent: waiting in `answers` and in its sending side.
    qint64 tcpUnsentBytes(const TcpClient *connection) const;
    // Holds the client's reading while its unsent answers pass TcpClient::unsentLimit, resumes
    // it once they fall to TcpClient::resumeBelow; once the peer's end of stream was read and no
    // answer is left to make, the sending side finishes.
    void updateTcpReading(TcpClient *connection);
    // The connection took nothing of its answers for its stall limit: it is ended.
    void tcpClientStalled(TcpClient *connection);
    // The builder refused an answer of the client (more would wait than its limit): its session
    // ends once the current request is done.
    void refuseTcpClient(TcpClient *connection);
    // An internet client's answer in TCP relay mode (its frame's fields): through `answers`,
    // then onto the relay's connection in its lane (deliverAnswer).
    void sendToRelayStream(quint8 clientId, const packetUdp &packet);
    void writeToRelayStream(quint8 clientId, const packetUdp &packet);
    // What an internet client's answers hold unsent in TCP relay mode: in `answers` and in its
    // lane of relayLanes.
    qint64 relayUnsentBytes(quint8 clientId) const;
    // An internet client's request in TCP relay mode: served, or held in its lane while its
    // answers wait past TcpClient::unsentLimit (a client past its held limit is ended).
    void serveRelayRequest(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload);
    // Serves the client's held requests once its answers have fallen to TcpClient::resumeBelow,
    // a batch a turn of the event loop, from a posted call (it is called from within the
    // lanes' pump and the builder's delivery, which must not serve requests inline).
    void updateRelayClient(quint8 clientId);
    void serveHeldRelayRequests(quint8 clientId);
    // Closes a connection; a logged-in one loses its session, told `why`.
    void closeTcpConnection(TcpClient *connection, EndReason why = EndReason::Removed);
    // Every frame before the peer's end of stream served: the answers go out, then
    // endTcpConnection ends the session.
    void finishTcpConnection(TcpClient *connection);
    void endTcpConnection(TcpClient *connection);
    // The session of the connection ended (out of the table) for a login over it: its unsent
    // answers dropped, the notice written, and the connection kept as one that has not logged
    // in, with a session record of its own (a fresh SessionLife) and the login limit from now.
    void reopenTcpConnection(TcpClient *connection, const QByteArray &notice);
    // Checks the TCP logins held by the throttle whose time has come; the wait until the next
    // one still held, -1 when none.
    qint64 releaseHeldTcpLogins();
    void armLoginThrottleTimer(qint64 ms);
    // A message the send queue refused: the client cannot be served (a text-log line and a
    // monitor record), and its session ends once the current request is done.
    void refuseUnservable(quint8 clientId, bool isInet, SendQueue::Admission admission);
    // The same, for the reason given (the text-log line names it).
    void refuseUnservable(quint8 clientId, bool isInet, const QString &reason);
    // The answer a datagram client keeps for its resend requests: kept (its bytes charged to
    // the client's lane of the send queue) and released.
    void keepAnswer(VirtClient *client, bool isInet, const packetUdp &packet);
    void releaseAnswer(VirtClient *client, bool isInet);
    // Charges the client's lane with what its kept answer holds now.
    void chargeKeptAnswer(VirtClient *client, bool isInet);
    // A datagram client's answer, ready (compressed) and in its turn: queued on the client's
    // lane and, once queued, kept for resends.
    void deliverAnswer(quint8 clientId, bool isInet, const packetUdp &packet, quint8 sendInterval);
    // Wires `answers` to the send queue and the TCP connections, and relayLanes to the held
    // requests of internet clients.
    void setUpAnswers();
    // Whether a large answer of `bytes` may be built now for the client: true when it fits the
    // budget (totalLimit) beside what is queued, kept and built; otherwise kept answers whose
    // datagrams have all left are released to make room, the asking client's own first (it has
    // moved on to its next request), then others' idle for keptGraceMs, the longest idle first.
    // `alone` (nothing admitted before it is still built or waits to be delivered) lets it go
    // when nothing is queued and the young kept answers left hold less than one message, so
    // that no answer waits for ever. What the TCP connections hold unsent (streamedBytes)
    // counts as queued.
    bool makeRoomForAnswer(quint8 clientId, bool isInet, qint64 bytes, bool alone);
    // An answer that can never be sent (a file larger than the budget, a message of more
    // datagram parts than a part count can say): a text-log line and a monitor record; the
    // client's session goes on and its later answers follow.
    void refuseOversized(quint8 clientId, bool isInet, int code, const QString &reason);
    // The datagrams of the client still waiting on its lane.
    int queuedDatagramsOf(const VirtClient *client, bool isInet) const;
    // Whether a datagram of the client's last answer (VirtClient::answerMessage) waits.
    bool queuedAnswerOf(const VirtClient *client, bool isInet) const;
    // An answer of the client waits in the answer builder or its lane (of the relay's
    // connection, or of the send queue): the server's side, whatever its peer does.
    bool answerWaiting(quint8 clientId, bool isInet) const;
    // The idle tick's word (SessionLife::verdict's `onItsWay`): answerWaiting, or its answer on
    // a stream while its peer takes it (SessionLife::streamServes).
    bool servedAtTick(quint8 clientId, bool isInet);

    DatagramTap datagramTap;
    // The clients refused by the send queue whose session end is on its way.
    QSet<QPair<quint8, bool>> unservable;

    // --- State --------------------------------------------------------------------------------
    QHash<quint8, TcpClient *> tcpClients;
    // The datagram clients; the LAN ones are also found by their peer's address and port.
    ClientTable lanClients{ClientTable::PeerIndex::ByAddress};
    ClientTable midClients;
    bool dtlsLaunched = false;
    bool tcpLaunched = false;
    // Transport mode: true datagrams (DTLS), false TCP; chosen with the relay.
    bool relayOverDtls = true;
    dbOwn project;
    QString numberTag;
    QString name;
    int status = 0;
    bool dbLoaded = false;
    QString loadFailure; // the message of the last load that failed
    QStringList acceptedVersions;
    int pageRows = 500;
    bool logOn = false;
    quint16 requestDelay = 0;
    QString projectsRoot;
    Logger logger;
    fileStorage storage;
    bool stopping = false;
    QSqlDatabase db;
    QSqlDatabase chatDb;
    QHash<QString, QString> statementHeads;
    // Record totals of tables (the count statement without a filter), kept between list pages
    // since the server holds its database alone. Whatever inserts or deletes rows calls
    // forgetTableTotals().
    QHash<QString, qlonglong> tableTotals;
    QHash<QPair<quint8, bool>, int> subscribed;
    QString dbConnectionName;
    QString chatConnectionName;
    QString structureText;
    QStringList objectSeq;
    QStringList templateIds;
    QList<omObject *> objects;
    QList<omForm *> forms;
    QMap<QString, QString> resources;
    int usersOid = -1;
    int loginFieldId = -1;
    int passwordFieldId = -1;
    QStringList userFieldNames;
    QStringList userFieldPaths;
    bool useTcp = false;
    QStringList relayEndpointsTcp;
    QStringList relayEndpointsDtls;
    QHash<QString, QPair<quint8, bool>> locks;
    // From the relay's dock answer: the promo page is wanted, and the two cloud values.
    bool sendPromo = false;
    QString relayCloudUser;
    QString relayCloudAccess;
    QString curMIP;
    int waitMs = 5000;
    qint64 loginLimitMs = 60000;                   // Settings::loginLimit
    qint64 pageCacheLimitBytes = qint64(64) << 20; // Settings::pageCacheMiB
    // Failed logins per address; the timer fires when the next held login is due.
    LoginThrottle loginThrottle;
    // A statement of the login's checks failed (set by them, cleared by loginVerdict).
    bool loginStatementFailed = false;
    // Failures of the database's file system, told once per episode.
    StorageFault storageFault;
    // The notice of StorageFault: the monitor, standard error and the text log.
    void tellStorage(const std::optional<StorageFault::Notice> &notice);
    QTimer *loginThrottleTimer = nullptr;
    quint16 udpRelayPort = 91;
    DtlsServer *dtlsServer = nullptr;
    quint16 lanUdpPort = 0;
    TcpServer *tcpServer = nullptr;
    QTcpSocket *currentRelaySocket = nullptr;
    quint16 lanTcpPort = 0;
    QTimer *waitTimer = nullptr;
    QTimer *pollTimer = nullptr;
    QTimer *reassemblyTimer = nullptr;
    QTimer *timerHb = nullptr;
    QTimer *timerCleanIdle = nullptr;
    // Ended TCP connections still sending their notice (SessionLife Finishing), swept by
    // finishSweep; the stop waits for them (and the relay's connection) up to stopLimitMs.
    QList<TcpClient *> endedConnections;
    QTimer finishSweep{this};
    qint64 stopDeadline = -1;
    bool finished = false;
    LanAddresses lanAddresses;
    std::function<QList<QHostAddress>()> hostAddresses;
    int idleLimit = 3600;
    RelayConnection *relay = nullptr;
    quint16 relayTcpPort = 99;
    void makeRelayConnection();
    quint16 filePort = 0;
    // The e-mail notifications (a child, so it moves to the server's thread with the server).
    EmailNotifications emails;
    // How long opening statements wait for a database another program holds, in ms.
    int busyTimeoutMs = 5000;
    // The receive buffer the LAN datagram listener asks for ("udpReceiveBuffer").
    qint64 udpReceiveBufferBytes = 4 * 1024 * 1024;
    // A child, so that it moves to the server's thread with the server.
    SendQueue sendQueue{this};
    // The clients' answers on their way to sendQueue or their TCP connection, large ones built
    // in a worker (a child, so that it moves to the server's thread with the server).
    AnswerBuilder answers{this};
    // The internet clients' frames on the relay's TCP connection (TCP mode), each client's in
    // its lane, taking turns (a child, so that it moves to the server's thread with the server).
    StreamLanes relayLanes{this};
    // What the messages still arriving hold, on every transport; the relay's TCP frame still
    // arriving (one at a time on its connection) holds relayFrameUpload.
    UploadBudget uploads;
    UploadBudget::Charge relayFrameUpload;
    // The relay's TCP frame still arriving: its client, packet number and the last time bytes
    // of it came (giveUpStoppedUploads).
    quint8 relayFrameClient = 0;
    quint8 relayFramePN = 0;
    QDateTime relayFrameNews;
    // The internet clients whose held requests are to be served at the next turn of the event
    // loop (one batch a turn; updateRelayClient), from a zero timer, which lets the project's
    // other timers run (see TcpClient::readTurn).
    QSet<quint8> relayResumes;
    QTimer relayResumeTurn{this};
    qint64 resendWindowMs = 60000; // Settings::resendWindow
    std::unique_ptr<Recalculation> recalc;
    std::unique_ptr<NightlyJob> nightly;
};
