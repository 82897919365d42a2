#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <deque>

class QSocketNotifier;
class QTimer;

// A TCP socket whose sending side outlives the end of what its peer sends. QTcpSocket closes the
// whole connection when it reads the peer's end of stream; a peer that shut down only its own
// sending (a half-close) still waits for the answers to what it sent. So the socket sends
// through a descriptor of its own (a duplicate of the connection's, taken when it connects) with
// a buffer of its own: what is written goes out through it whatever the reading side did, and
// the frames already read stay in the read buffer for the reader to serve.
//
// States of the sending side:
//   idle      no descriptor (not connected yet, or ended).   connected -> open
//   open      a write goes to the system at once; what it does not take waits in the buffer
//             and is sent as the peer takes it.
//             -> finishSending(): finishing
//             -> a send fails (the peer closed or reset): broken
//             -> abort(), close(), a new connect: idle, what is unsent dropped
//   finishing writes still go out; once the buffer is empty the descriptor is closed (the
//             system still delivers what it holds, then the peer sees the end of stream)
//             -> idle, sendingFinished(); a peer that takes nothing for the stall limit has
//             what is unsent dropped (droppedBytes, sendFailure) -> idle, sendingFinished()
//   broken    writes are dropped and counted (droppedBytes); finishSending() -> idle,
//             sendingFinished()
// Invariants (checkInvariants): the write notifier is armed only while bytes wait and the side
// is open or finishing; nothing waits unless the side is open or finishing; the stall check
// runs only while bytes wait and the side is open or finishing; every byte handed and not
// dropped is either sent (sentBytes) or waits.
//
// What waits is a queue of byte arrays: writeShared queues one as it stands (a large frame's
// compressed bytes are not copied), write copies its bytes into one. writeFrame queues a head and
// its body as one frame (tagged with whose it is on a shared stream), so that a session's end
// can drop the frames that have not begun to leave (dropUnstarted) and put its notice right
// behind the one partly written (writeAhead), never inside a frame. bytesLeft() is signalled
// whenever bytes that waited went out, so that an owner that holds back what it queues can
// go on.
//
// Positions. A byte is numbered once it has been handed to the system (sentBytes counts them
// since connecting); takenBytes is the same count less what the system still holds. What waits
// here has no number yet, so a drop (which takes only what has not begun to leave) renumbers
// nothing: a position once told stays the place of the same byte. A frame written as an answer
// (writeFrame's `answer`) is told by answerSent(tag, end) once its last byte is handed to the
// system, `end` its position; while it waits here holdsAnswer(tag) says so. A drop of a tag's
// frames (dropUnstarted(tag)) also stops telling of the one of that tag partly written: its
// session has ended.
//
// Stall: whether the peer reads is told by what it has taken, the bytes written less those
// still waiting here and those the system holds unsent or unacknowledged (queuedInSystem): a
// peer that takes any of them, however slowly, is alive, though the system's buffer, megabytes
// deep, may take nothing new from here for a long time. A side with bytes waiting whose peer
// takes nothing for the stall limit (looked at every stallCheckMs) signals stalled() once per
// stall while open (the owner decides what ends) and gives up what is unsent while finishing.
//
// One call gives the system at most sendBatchBytes: on loopback, or a fast network, a peer that
// reads as fast as it is written would otherwise have a whole large frame copied in one send,
// holding the thread for tens of milliseconds; the rest goes when the notifier comes back.
//
// A peer that closes at once leaves the sending side broken at its first send; the answers are
// dropped without a word per answer: the owner says once what went undelivered.
//
// Every connection sends with the low-delay option (TCP_NODELAY, set as the sending side
// opens): what is written leaves at once instead of waiting for the peer's acknowledgement of
// what went before.
class StreamSocket : public QTcpSocket
{
    Q_OBJECT
public:
    enum class Sending { Idle, Open, Finishing, Broken };

    explicit StreamSocket(QObject *parent = nullptr);
    ~StreamSocket() override;

    // Whether what is written now can still go out.
    bool canSend() const { return sending == Sending::Open || sending == Sending::Finishing; }
    Sending sendingState() const { return sending; }
    // Whether the peer's end of stream (or a reset) has been read: what is in the read buffer
    // is all there will be.
    bool inputEnded() const { return ended; }
    // Sends what waits, as much as the peer takes now up to sendBatchBytes; false when nothing
    // went out.
    bool flush();
    // Queues `bytes` behind what waits without copying them (sent at once when nothing waits).
    // Dropped and counted when the side is broken or closed, as write's bytes are.
    void writeShared(const QByteArray &bytes);
    // A frame of a head and a body, queued as writeShared does; the pair is one frame for
    // dropUnstarted and writeAhead; `tag` names whose frame it is on a stream that several
    // share (-1: none). An `answer` is told by answerSent once its last byte has left.
    void writeFrame(const QByteArray &head, const QByteArray &body, int tag = -1,
                    bool answer = false);
    // Whether an answer of `tag` waits here (not yet all handed to the system).
    bool holdsAnswer(int tag = -1) const;
    // Drops every frame that has not begun to leave (a frame partly written stays), or only
    // those of `tag`; the bytes dropped.
    qint64 dropUnstarted(int tag = -1);
    // Queues a whole frame ahead of every frame that has not begun to leave, right behind the
    // one partly written (if any).
    void writeAhead(const QByteArray &frame);
    // Bytes handed to this side since connecting (what it still holds included, what it
    // dropped not). Not a position: a drop of frames queued before one written now moves it.
    qint64 writtenBytes() const { return handedBytes; }
    // Bytes handed to the system since connecting: the numbering of positions (see above).
    qint64 sentBytes() const { return sentTotal; }
    // Sends what waits, then closes the sending side (sendingFinished).
    void finishSending();
    // Closes at once, dropping what is unsent: also after the peer's end of stream.
    void abort();
    void close() override;
    void disconnectFromHost() override;
    qint64 bytesToWrite() const override;
    // The memory what waits holds: bytesToWrite and the part already sent of the array being
    // sent, which goes only once all of it has (what the project's budget is charged).
    qint64 heldBytes() const { return canSend() ? queuedBytes : 0; }
    bool setSocketDescriptor(qintptr descriptor, SocketState state = ConnectedState,
                             OpenMode openMode = ReadWrite) override;

    // The peer as it was when connected (QTcpSocket forgets it at the end of stream).
    QHostAddress remoteAddress() const { return peer; }
    quint16 remotePort() const { return peerPortNumber; }
    // Bytes written that did not reach the peer, and the reason of the failed send.
    qint64 droppedBytes() const { return dropped; }
    QString sendFailure() const { return failure; }

    // The most that one write, or one turn of the notifier, hands to the system.
    static constexpr qint64 sendBatchBytes = 256 * 1024;
    // How long a side with bytes waiting waits for a peer that takes nothing, open or finishing;
    // a wait under way runs from now with the new limit.
    int stallLimit() const { return stallLimitMs; }
    void setStallLimit(int ms);
    // What the system holds of what was sent, unsent or unacknowledged (0 when it does not tell
    // or no descriptor is open).
    qint64 queuedInSystem() const;
    // Of those, what the system has not sent yet (those awaiting acknowledgement left out).
    qint64 notSentInSystem() const;
    // Bytes the peer has taken of all written since connecting, as far as this side can tell:
    // a position (sentBytes less what the system holds).
    qint64 takenBytes() const;

signals:
    void sendingFinished();
    // Bytes that waited went out (from the event loop, never from within a write).
    void bytesLeft();
    // The peer took nothing of what waits for the stall limit.
    void stalled();
    // The last byte of an answer frame of `tag` was handed to the system: it ends at `end`
    // (a position). Signalled from within the send; the receiver only takes note.
    void answerSent(int tag, qint64 end);

protected:
    qint64 writeData(const char *data, qint64 length) override;

private:
    void openSendingSide();
    void closeSendingSide(bool dropUnsent);
    void sendPending();
    void endFinishing();
    // Queues bytes behind what waits and arms the notifier and the stall timer.
    void enqueue(const QByteArray &bytes, bool continues = false, int tag = -1,
                 bool answer = false);
    // Where the first frame that has not begun to leave stands in `outgoing`.
    size_t unstartedIndex() const;
    // Sends what was queued at once when nothing waited before it (`before` bytes pending).
    void sendIfFirst(qint64 before);
    // Starts the stall check as bytes begin to wait, stops it once none do.
    void armStallCheck();
    void checkStall();
    void clearQueue();
    // Sends from what waits as much as the system takes now: the bytes sent, or -1 when the
    // send failed (errno set).
    qint64 sendQueued();
    qint64 pendingBytes() const { return queuedBytes - sentOffset; }
    void checkInvariants() const;

    int sendFd = -1;
    Sending sending = Sending::Idle;
    bool ended = false;
    QSocketNotifier *writable = nullptr;
    QTimer *stallTimer = nullptr;
    int stallLimitMs = 60000;
    int stallCheckMs() const { return qBound(10, stallLimitMs / 20, 1000); }
    QElapsedTimer sinceTaken;
    qint64 lastTaken = 0;
    bool stallTold = false;
    qint64 handedBytes = 0; // written and not dropped, since connecting
    qint64 sentTotal = 0;   // handed to the system, since connecting
    struct Piece
    {
        QByteArray bytes;
        bool continues = false; // the body of the frame of the piece before it
        int tag = -1;
        bool answer = false; // of a frame written as an answer
    };
    std::deque<Piece> outgoing;
    qint64 queuedBytes = 0; // of outgoing, the front's bytes already sent included
    qint64 sentOffset = 0;  // of the front
    qint64 dropped = 0;
    QString failure;
    QHostAddress peer;
    quint16 peerPortNumber = 0;
};
