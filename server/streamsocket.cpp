#include "server/streamsocket.h"

#include "platform/socketqueue.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

StreamSocket::StreamSocket(QObject *parent)
    : QTcpSocket(parent)
{
    stallTimer = new QTimer(this);
    connect(stallTimer, &QTimer::timeout, this, &StreamSocket::checkStall);
    connect(this, &QAbstractSocket::stateChanged, this, [this](SocketState state) {
        if (state == ConnectedState)
            openSendingSide();
        else if (state == HostLookupState || state == ConnectingState) {
            closeSendingSide(true);
            ended = false;
        }
    });
    // Only the end of stream or an error of the reading side: an abort or a close of ours has
    // already closed the sending side.
    connect(this, &QAbstractSocket::disconnected, this, [this] { ended = true; });
}

StreamSocket::~StreamSocket()
{
    // QAbstractSocket's destructor still emits its signals.
    disconnect(this, &QAbstractSocket::stateChanged, this, nullptr);
    disconnect(this, &QAbstractSocket::disconnected, this, nullptr);
    closeSendingSide(true);
}

void StreamSocket::openSendingSide()
{
    closeSendingSide(true);
    ended = false;
    dropped = 0;
    handedBytes = 0;
    sentTotal = 0;
    failure.clear();
    peer = peerAddress();
    peerPortNumber = peerPort();
    const int fd = ::fcntl(int(socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        sending = Sending::Broken;
        return;
    }
    sendFd = fd;
    sending = Sending::Open;
    // Every write leaves at once: with Nagle's rule a small write waits until the peer has
    // acknowledged the one before it, and a peer that delays its acknowledgements held an answer
    // written after its acknowledgement frame some 40 ms. Large frames still leave in full
    // segments, at most sendBatchBytes a call.
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    writable = new QSocketNotifier(sendFd, QSocketNotifier::Write, this);
    writable->setEnabled(false);
    connect(writable, &QSocketNotifier::activated, this, [this] {
        const qint64 before = pendingBytes();
        sendPending();
        if (pendingBytes() < before)
            emit bytesLeft();
    });
    checkInvariants();
}

void StreamSocket::closeSendingSide(bool dropUnsent)
{
    if (dropUnsent && canSend())
        dropped += pendingBytes();
    stallTimer->stop();
    if (writable) {
        writable->setEnabled(false);
        delete writable;
        writable = nullptr;
    }
    if (sendFd >= 0) {
        ::close(sendFd);
        sendFd = -1;
    }
    clearQueue();
    sending = Sending::Idle;
}

void StreamSocket::clearQueue()
{
    // What is dropped was never taken.
    handedBytes -= pendingBytes();
    outgoing.clear();
    queuedBytes = 0;
    sentOffset = 0;
    stallTimer->stop();
}

void StreamSocket::enqueue(const QByteArray &bytes, bool continues, int tag, bool answer)
{
    if (bytes.isEmpty())
        return;
    outgoing.push_back({bytes, continues, tag, answer});
    queuedBytes += bytes.size();
    handedBytes += bytes.size();
    armStallCheck();
    if (writable && !writable->isEnabled())
        writable->setEnabled(true);
}

qint64 StreamSocket::sendQueued()
{
    qint64 sent = 0;
    while (!outgoing.empty() && sent < sendBatchBytes) {
        const QByteArray &front = outgoing.front().bytes;
        const qint64 size = qMin(qint64(front.size()) - sentOffset, sendBatchBytes - sent);
        const ssize_t n = ::send(sendFd, front.constData() + sentOffset, size_t(size),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            sentOffset += n;
            sentTotal += n;
            if (sentOffset == front.size()) {
                // The last piece of an answer's frame: its end has a position now.
                const bool endsFrame = outgoing.size() < 2 || !outgoing[1].continues;
                const bool answer = outgoing.front().answer && endsFrame;
                const int tag = outgoing.front().tag;
                queuedBytes -= front.size();
                sentOffset = 0;
                outgoing.pop_front();
                if (answer)
                    emit answerSent(tag, sentTotal);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n == 0)
            errno = EPIPE;
        return -1;
    }
    return sent;
}

qint64 StreamSocket::writeData(const char *data, qint64 length)
{
    if (sending == Sending::Idle) {
        // Not connected, or already ended: nothing more goes out.
        if (!peer.isNull())
            dropped += length;
        setErrorString(QStringLiteral("the sending side is closed"));
        return -1;
    }
    // Straight to the system when nothing waits, as a flush would, whatever the caller's pointer
    // type (QTcpSocket's flush is not virtual); what it does not take waits.
    writeShared(QByteArray(data, int(length)));
    return length;
}

void StreamSocket::setStallLimit(int ms)
{
    stallLimitMs = ms;
    if (stallTimer->isActive()) {
        sinceTaken.start();
        stallTimer->start(stallCheckMs());
    }
}

qint64 StreamSocket::queuedInSystem() const
{
    return sendFd >= 0 ? qMax<qint64>(0, SocketQueue::unsentBytes(sendFd)) : 0;
}

qint64 StreamSocket::notSentInSystem() const
{
    return sendFd >= 0 ? qMax<qint64>(0, SocketQueue::notSentBytes(sendFd)) : 0;
}

qint64 StreamSocket::takenBytes() const
{
    return sentTotal - queuedInSystem();
}

void StreamSocket::armStallCheck()
{
    if (canSend() && pendingBytes() > 0) {
        if (!stallTimer->isActive()) {
            lastTaken = takenBytes();
            sinceTaken.start();
            stallTold = false;
            stallTimer->start(stallCheckMs());
        }
    } else {
        stallTimer->stop();
    }
}

void StreamSocket::checkStall()
{
    if (!canSend() || pendingBytes() == 0) {
        stallTimer->stop();
        return;
    }
    const qint64 taken = takenBytes();
    if (taken > lastTaken) {
        lastTaken = taken;
        sinceTaken.start();
        stallTold = false;
        return;
    }
    if (sinceTaken.elapsed() < stallLimitMs)
        return;
    if (sending == Sending::Finishing) {
        dropped += pendingBytes();
        failure = QStringLiteral("the peer took nothing for %1 ms").arg(stallLimitMs);
        endFinishing();
        return;
    }
    if (!stallTold) {
        stallTold = true;
        emit stalled();
    }
}

void StreamSocket::writeShared(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (sending == Sending::Idle) {
        if (!peer.isNull())
            dropped += bytes.size();
        return;
    }
    if (sending == Sending::Broken) {
        dropped += bytes.size();
        return;
    }
    const qint64 before = pendingBytes();
    enqueue(bytes);
    sendIfFirst(before);
}

void StreamSocket::sendIfFirst(qint64 before)
{
    // Straight to the system when nothing waited before; a failed send shows at the next
    // attempt (from the notifier).
    if (before == 0 && pendingBytes() > 0 && sendQueued() >= 0 && pendingBytes() == 0) {
        clearQueue();
        writable->setEnabled(false);
    }
    checkInvariants();
}

void StreamSocket::writeFrame(const QByteArray &head, const QByteArray &body, int tag, bool answer)
{
    if (!canSend() || sending == Sending::Broken) {
        writeShared(head);
        writeShared(body);
        return;
    }
    const qint64 before = pendingBytes();
    enqueue(head, false, tag, answer);
    enqueue(body, !head.isEmpty(), tag, answer);
    sendIfFirst(before);
}

bool StreamSocket::holdsAnswer(int tag) const
{
    for (const Piece &piece : outgoing)
        if (piece.answer && piece.tag == tag)
            return true;
    return false;
}

size_t StreamSocket::unstartedIndex() const
{
    size_t i = 0;
    if (!outgoing.empty() && (sentOffset > 0 || outgoing.front().continues)) {
        // The front frame has begun: its pieces stay together.
        i = 1;
        while (i < outgoing.size() && outgoing[i].continues)
            ++i;
    }
    return i;
}

qint64 StreamSocket::dropUnstarted(int tag)
{
    if (!canSend())
        return 0;
    const size_t from = unstartedIndex();
    qint64 bytes = 0;
    std::deque<Piece> kept;
    bool dropping = false;
    for (size_t i = from; i < outgoing.size(); ++i) {
        Piece &piece = outgoing[i];
        if (!piece.continues)
            dropping = tag < 0 || piece.tag == tag;
        if (dropping)
            bytes += piece.bytes.size();
        else
            kept.push_back(std::move(piece));
    }
    outgoing.erase(outgoing.begin() + long(from), outgoing.end());
    // The frame partly written goes on, but is no longer the answer of a session of the tag.
    for (size_t i = 0; i < from; ++i)
        if (tag < 0 || outgoing[i].tag == tag)
            outgoing[i].answer = false;
    for (Piece &piece : kept)
        outgoing.push_back(std::move(piece));
    queuedBytes -= bytes;
    handedBytes -= bytes;
    if (outgoing.empty()) {
        sentOffset = 0;
        if (writable)
            writable->setEnabled(false);
    }
    armStallCheck();
    checkInvariants();
    return bytes;
}

void StreamSocket::writeAhead(const QByteArray &frame)
{
    if (!canSend() || frame.isEmpty()) {
        writeShared(frame);
        return;
    }
    const size_t at = unstartedIndex();
    if (at >= outgoing.size()) {
        writeShared(frame);
        return;
    }
    outgoing.insert(outgoing.begin() + long(at), Piece{frame, false});
    queuedBytes += frame.size();
    handedBytes += frame.size();
    armStallCheck();
    if (writable && !writable->isEnabled())
        writable->setEnabled(true);
    checkInvariants();
}

bool StreamSocket::flush()
{
    const qint64 before = pendingBytes();
    if (canSend())
        sendPending();
    return canSend() ? pendingBytes() < before : false;
}

void StreamSocket::sendPending()
{
    if (!canSend())
        return;
    const qint64 sent = pendingBytes() > 0 ? sendQueued() : 0;
    if (sent < 0) {
        // The peer closed or reset: what waits, and what comes, is dropped.
        failure = QString::fromLocal8Bit(std::strerror(errno));
        dropped += pendingBytes();
        clearQueue();
        writable->setEnabled(false);
        const bool wasFinishing = sending == Sending::Finishing;
        sending = Sending::Broken;
        if (wasFinishing)
            endFinishing();
        return;
    }
    if (pendingBytes() == 0) {
        clearQueue();
        if (writable)
            writable->setEnabled(false);
        if (sending == Sending::Finishing)
            endFinishing();
    } else {
        writable->setEnabled(true);
    }
    armStallCheck();
    checkInvariants();
}

void StreamSocket::finishSending()
{
    if (sending == Sending::Open) {
        sending = Sending::Finishing;
        sendPending();
        return;
    }
    if (sending == Sending::Finishing)
        return;
    endFinishing();
}

void StreamSocket::endFinishing()
{
    closeSendingSide(false);
    // Once the socket's own signal has been handled.
    QMetaObject::invokeMethod(this, &StreamSocket::sendingFinished, Qt::QueuedConnection);
}

void StreamSocket::abort()
{
    closeSendingSide(true);
    QTcpSocket::abort();
}

void StreamSocket::close()
{
    closeSendingSide(true);
    QTcpSocket::close();
}

void StreamSocket::disconnectFromHost()
{
    // QTcpSocket's own call at the peer's end of stream (its descriptor already gone): the
    // sending side stays for the answers to what was read.
    if (socketDescriptor() < 0) {
        QTcpSocket::disconnectFromHost();
        return;
    }
    // What waits goes out first; then the peer sees the end of stream.
    if (canSend() && pendingBytes() > 0)
        finishSending();
    else
        closeSendingSide(false);
    QTcpSocket::disconnectFromHost();
}

bool StreamSocket::setSocketDescriptor(qintptr descriptor, SocketState state, OpenMode openMode)
{
    if (!QTcpSocket::setSocketDescriptor(descriptor, state, openMode))
        return false;
    if (state == ConnectedState && sendFd < 0)
        openSendingSide();
    return true;
}

qint64 StreamSocket::bytesToWrite() const
{
    return canSend() ? pendingBytes() : 0;
}

void StreamSocket::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(canSend() || pendingBytes() == 0);
    Q_ASSERT(!(writable && writable->isEnabled()) || (canSend() && pendingBytes() > 0));
    Q_ASSERT(!canSend() || sendFd >= 0);
    Q_ASSERT(sending != Sending::Idle || sendFd < 0);
    Q_ASSERT(!stallTimer->isActive() || (canSend() && pendingBytes() > 0));
    Q_ASSERT((queuedBytes == 0) == outgoing.empty());
    Q_ASSERT(handedBytes == sentTotal + pendingBytes());
#endif
}
