#pragma once

// The frames of one stream that many clients share (the relay's TCP connection, which carries
// the answers of every internet client): each client's frames wait in a lane of their own, and
// the lanes take turns, one whole frame each, to go onto the stream while what the stream holds
// unsent is below streamShare. The next frame is the one of the lane that has had the fewest
// frames on the stream since the stream was last idle (the longest waiting among equals); a lane
// that starts is counted one frame behind the least of those waiting. So a client whose answers
// are large, or many, holds a client that starts asking back by the frame of its that is on the
// stream at most, and the lanes then alternate; the frames of one lane keep their order, and a
// frame is never cut (the stream's wire is the frames one after the other).
//
// The stream counts as holding what it has not sent and what the system holds of it not sent yet
// (StreamSocket::notSentInSystem): a frame goes on only once the one before it is nearly through
// the system's buffers, which hold megabytes, so that a frame pushed now waits for the rest of the
// frame on the wire at most, never for one more put behind it meanwhile. The bytes sent and
// awaiting the peer's acknowledgement are on the wire already and hold nobody's turn: counted,
// they would cap the link at streamShare per round trip. While frames wait for the system's
// queue alone, the lanes look again every pollMs.
//
// The requests of a client whose answers wait here and in the answer builder past
// TcpClient::unsentLimit are held (holdRequest) instead of served, and handed back in their
// order (takeHeld) once they fall below half of it. A lane holds at most maxHeldBytes of
// requests, as much as the largest request a client may send (one frame), so that a request
// is never refused alone; past that holdRequest refuses, and the caller ends the client's
// session. What the lanes hold (frames and requests, totalBytes) is charged to the project's
// budget by the caller.
//
// States of a lane:
//   empty     nothing waits                             push            -> waiting
//   waiting   frames queued, in turn                    its turn        -> front frame onto the
//                                                                          stream; waiting/empty
//   any       drop (the client's session ended)         -> empty, its frames and requests gone
// Without a stream (setStream(nullptr), the stream closed) the frames pushed are dropped.
// Invariants (checkInvariants, debug builds): `turns` holds exactly the lanes with frames, each
// once; `queued` is the sum of the bytes of every lane's frames; a lane's answer count is that of
// its frames that are answers; a lane's held bytes are the sum
// of its held requests' payloads, and heldTotal their sum over the lanes; `poll` runs only while
// frames wait.

#include "server/framereader.h"
#include "server/packetfields.h"
#include "server/streamsocket.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>

class StreamLanes : public QObject
{
    Q_OBJECT
public:
    explicit StreamLanes(QObject *parent = nullptr);

    // The stream the frames go onto; null: none (what waits is dropped).
    void setStream(StreamSocket *socket);
    StreamSocket *stream() const { return socket.data(); }

    // A frame of the lane: its head and its body, written one after the other; an `answer`
    // (what the lane's client asked for, not a push) is told by answerLeft once it has left.
    void push(quint8 lane, const QByteArray &head, const QByteArray &body, bool answer = false);
    // Whether an answer of the lane waits here.
    bool holdsAnswer(quint8 lane) const;
    // The lane's frames and held requests are dropped.
    void drop(quint8 lane);
    void clear();
    qint64 laneBytes(quint8 lane) const;
    // The frames and the held requests of every lane.
    qint64 totalBytes() const { return queued + heldTotal; }
    qint64 framedBytes() const { return queued; }

    // A request of the client, held while its answers wait; false (nothing held) when the lane
    // would hold more than maxHeldBytes of requests.
    bool holdRequest(quint8 lane, const PacketFields &request);
    bool holdsRequests(quint8 lane) const;
    // The held requests of the lane, in their order, taken.
    std::deque<PacketFields> takeHeld(quint8 lane);

    // What the stream may hold unsent before the next lane's frame waits for it.
    qint64 streamShare = 256 * 1024;
    qint64 maxHeldBytes = FrameReader::maxFrameLength;
    int pollMs = 2;
    // A frame of the lane went onto the stream (from pump; the lane may be empty now).
    std::function<void(quint8 lane)> frameSent;
    // The last byte of an answer of the lane was handed to the system by the stream: it ends
    // at `end` of the `sent` bytes so far (StreamSocket positions, which no drop renumbers).
    std::function<void(quint8 lane, qint64 end, qint64 sent)> answerLeft;

    // Puts frames onto the stream, lane by lane in turn, while it holds less than streamShare.
    void pump();

private:
    struct Frame
    {
        QByteArray head;
        QByteArray body;
        bool answer = false;
        qint64 bytes() const { return head.size() + body.size(); }
    };
    struct Lane
    {
        std::deque<Frame> frames;
        qint64 bytes = 0;
        int answers = 0; // of `frames`
        std::deque<PacketFields> held;
        qint64 heldBytes = 0;
    };
    void checkInvariants() const;
    // What the stream holds of the frames already on it.
    qint64 streamHolds() const;

    QPointer<StreamSocket> socket;
    QTimer poll;
    QMetaObject::Connection left;
    QMetaObject::Connection answered;
    QHash<quint8, Lane> lanes;
    std::deque<quint8> turns;
    // Frames each lane put onto the stream since it was last idle.
    QHash<quint8, int> sentWhileBusy;
    qint64 queued = 0;
    qint64 heldTotal = 0;
    bool pumping = false;
};
