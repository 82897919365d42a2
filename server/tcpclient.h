#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>
#include <QTimer>

#include "server/sessionlife.h"
#include "server/streamsocket.h"
#include "server/uploadbudget.h"

// A LAN TCP connection that is also the session record of its client. The listener makes one
// per accepted connection (and owns it); the project server keeps those that have logged in in
// its TCP client table, by client id. Id 1 marks a connection that has not logged in: ids
// handed out at login run from 2 to 255.
//
// Reading of a logged-in client's frames (the project server drives it):
//   reading   frames are read and served as they arrive, a batch at a time.
//             -> its unsent answers (waiting in the answer builder and in the sending side)
//                pass unsentLimit: held
//   held      no frame is read and the socket takes no more from the system than it holds
//             (setReadBufferSize), so that the peer's own window holds it back; what arrived
//             stays, unread and in order.
//             -> its unsent answers fall to resumeBelow: reading (the frames left are read on)
//             -> the sending side stalls (the peer took nothing for stallLimitMs): ended
// So a client that never reads holds at most unsentLimit (plus the one answer that passed it)
// in the server, and its requests cost the project nothing meanwhile.
class TcpClient : public StreamSocket
{
public:
    // What a client's unsent answers may hold before its frames are no longer read, and what
    // they must fall to before reading goes on.
    static constexpr qint64 unsentLimit = 2 * 1024 * 1024;
    static constexpr qint64 resumeBelow = unsentLimit / 2;

    explicit TcpClient(QObject *parent = nullptr);

    bool readingHeld() const { return held; }
    // Holds or resumes the reading (see above); the caller reads on after a resume.
    void holdReading(bool hold);
    // Whether its reading was ever held (the text log says so once per connection).
    bool wasHeld = false;

    // login, else "(osUser)", else empty.
    QString displayName() const;
    // login, else "computer\osUser", else computer.
    QString accountName() const;
    // "address|port" of the peer.
    QString addressText() const;
    // The peer's address without "::ffff:": the address the login throttle counts.
    QString hostText() const
    {
        return remoteAddress().toString().remove(QStringLiteral("::ffff:"));
    }
    // "[W] computer" and the like (Util::osTag).
    QString deviceText() const;

    QString login;
    QString password;
    QDateTime connectedAt;
    QDateTime lastRequest;
    // When it counts as active, and its end.
    SessionLife life;
    QString version;
    int os = 1;
    QString computer;
    QString osUser;
    // When its last bytes came (before the login, the listener closes a connection whose frame
    // stopped: TcpServer::stallLimitMs).
    QDateTime lastByteAt;
    // Body length of the frame being awaited; 0 means the next four bytes are a length.
    qint32 pendingLength = 0;
    // Bytes of the frame being awaited that its session was told of (SessionLife::pieceTaken).
    qint64 frameSeen = 0;
    // What the frame still arriving holds of the project's upload budget
    // (DBManager::chargeTcpFrame).
    UploadBudget::Charge upload;
    // Frames left in the buffer when a read ran out of its budget: a further read comes from
    // this zero timer, not from a posted call. Posted calls run before the event loop's timers
    // ever get their turn again (Qt's timers yield to every other source once they have run), so
    // a reader that posted its next batch turn after turn would starve the project's timers (the
    // send queue's pacing, its ping echoes); a timer runs with them.
    QTimer readTurn;
    bool readPosted() const { return readTurn.isActive(); }
    // The peer's end of stream was read and every frame before it served: the answers go out,
    // then the connection ends.
    bool finishing = false;
    // The sending side was asked to finish (every answer made and written).
    bool finishStarted = false;
    // An answer was refused for its size: the session is on its way out.
    bool refused = false;
    quint8 id = 1;
    // A login held back by the login throttle, checked when its time comes; empty when none.
    QByteArray heldLogin;

private:
    bool held = false;
};
