/*
 * Reads length-prefixed frames from a device across calls, with all progress held in the caller's
 * pendingLength: positive while a body is awaited, 0 before a prefix, negative while the bytes of
 * a skipped frame are dropped. Each stream needs a pendingLength of its own.
 */
#include "server/framereader.h"

#include <QtEndian>

namespace FrameReader {

bool isAcceptableLength(qint32 length)
{
    return length >= 0 && length <= maxFrameLength;
}

Status readFrame(QIODevice &device, qint32 &pendingLength, QByteArray &body, qint32 maxLength,
                 quint32 *refusedLength)
{
    body.clear();
    if (pendingLength < 0) {
        // After skipFrame on 1000 the value is -1000; if 300 bytes are there, skip drops them and
        // -700 is left for the next call.
        const qint64 skipped = device.skip(-qint64(pendingLength));
        if (skipped > 0)
            pendingLength += qint32(skipped);
        if (pendingLength < 0)
            return Status::Incomplete;
    }
    if (pendingLength == 0) {
        if (device.bytesAvailable() < qint64(sizeof(qint32)))
            return Status::Incomplete;
        char prefix[sizeof(qint32)];
        if (device.read(prefix, sizeof prefix) != qint64(sizeof prefix))
            return Status::Invalid;
        const qint32 length = qFromBigEndian<qint32>(prefix);
        if (!isAcceptableLength(length) || length > maxLength) {
            if (refusedLength)
                *refusedLength = qFromBigEndian<quint32>(prefix);
            return Status::Invalid;
        }
        if (length == 0)
            return Status::Frame;
        pendingLength = length;
    }
    // The body stays in the device until it is complete, so the device must be able to buffer
    // pendingLength bytes.
    if (device.bytesAvailable() < pendingLength)
        return Status::Incomplete;
    body = device.read(pendingLength);
    if (body.size() != pendingLength) {
        body.clear();
        return Status::Invalid;
    }
    pendingLength = 0;
    return Status::Frame;
}

void skipFrame(qint32 &pendingLength)
{
    if (pendingLength > 0)
        pendingLength = -pendingLength;
}

} // namespace FrameReader
