#pragma once

#include <QByteArray>
#include <QIODevice>

// Length-prefixed frames on a stream (LAN TCP clients, the relay's TCP channel): a qint32
// big-endian length, then that many bytes. The readers take every complete frame in their
// buffer; a length that is negative or larger than the limit can never be satisfied, so the
// reader reports it and the connection is closed instead of waiting for bytes that never come.
namespace FrameReader {

constexpr qint32 maxFrameLength = 64 * 1024 * 1024;

// Whether a declared frame length may be waited for: 0..maxFrameLength.
bool isAcceptableLength(qint32 length);

enum class Status {
    Incomplete, // more bytes are needed; call again on the next readyRead
    Frame,      // body holds one frame (without its length prefix)
    Invalid     // the declared length is refused: close the connection
};

// Takes the next frame from the device. pendingLength carries the awaited body length between
// calls (0: the next four bytes are a length) and is reset to 0 after each frame. A reader may
// refuse lengths above a smaller limit of its own (maxLength, at most maxFrameLength). A
// negative pendingLength counts the bytes of a skipped frame still to come (skipFrame): they are
// dropped as they arrive, then the next frame is read.
// Invalid for a length refused: `refusedLength`, when given, is set to it as the peer sent it
// (unsigned, so that 2^32 - 1 reads as itself).
Status readFrame(QIODevice &device, qint32 &pendingLength, QByteArray &body,
                 qint32 maxLength = maxFrameLength, quint32 *refusedLength = nullptr);

// The frame whose length was read (pendingLength > 0) is not taken: its bytes are skipped as
// they come, and nothing of it is held.
void skipFrame(qint32 &pendingLength);

} // namespace FrameReader
