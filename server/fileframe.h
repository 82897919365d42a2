#pragma once

#include <QByteArray>

class QIODevice;

// Frames of the file server's protocol, the same in both directions.
//
// A frame is a QDataStream (version 15, big-endian): a quint64 count n of JSON bytes, then a
// QByteArray (quint32 n, then the n bytes of one compact UTF-8 JSON object). The count does not
// include the four length bytes of the byte array.
namespace FileFrame {

// Largest JSON body accepted from a peer. A larger count closes the connection: nothing of that
// size is ever buffered.
constexpr quint64 maxBodySize = 64 * 1024 * 1024;

// Bytes in front of the JSON body: the quint64 count and the quint32 length.
constexpr int headerSize = 12;

QByteArray encode(const QByteArray &json);

// The frame reader of one connection. It reads from the device's own buffer, so a frame split
// into any number of pieces is handled once it is complete.
//
// States: WaitingForSize (fewer than 8 bytes seen of the next frame) and WaitingForBody (the
// count n is known; waiting for 4 + n bytes). A complete body returns to WaitingForSize, so
// several frames in one write are read one after the other by repeated calls.
class Reader
{
public:
    enum Result {
        NeedMore, // no complete frame in the buffer yet
        Frame,    // *json holds the next body
        Dropped,  // a complete frame whose two lengths disagree was consumed and dropped
        TooLarge  // the count exceeds maxBodySize: the connection must be closed
    };

    Result next(QIODevice *device, QByteArray *json);

    bool waitingForBody() const { return m_waitingForBody; }
    quint64 pendingSize() const { return m_size; }

private:
    bool m_waitingForBody = false;
    quint64 m_size = 0;
};

} // namespace FileFrame
