/*
 * Writes and reads frames that state the body's length twice. encode builds a whole frame in
 * memory; Reader::next takes one apart over as many calls as its bytes need, keeping its place in
 * m_waitingForBody and m_size. One Reader must therefore stay with one stream.
 */
#include "server/fileframe.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace FileFrame {

static_assert(QDataStream::Qt_5_2 == 15, "the file protocol uses stream version 15");

QByteArray encode(const QByteArray &json)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_2);
    out.setByteOrder(QDataStream::BigEndian);
    // A 7-byte body gives a frame of 19 bytes: the count 7 in 8 bytes, the length 7 in 4, then the
    // body.
    out << quint64(json.size());
    out << json;
    return frame;
}

Reader::Result Reader::next(QIODevice *device, QByteArray *json)
{
    if (!m_waitingForBody) {
        if (device->bytesAvailable() < 8)
            return NeedMore;
        uchar raw[8];
        if (device->read(reinterpret_cast<char *>(raw), 8) != 8)
            return NeedMore;
        m_size = qFromBigEndian<quint64>(raw);
        if (m_size > maxBodySize)
            return TooLarge;
        m_waitingForBody = true;
    }
    // Nothing more is taken until length and body are both there, so a later call resumes at the
    // length.
    const qint64 needed = 4 + qint64(m_size);
    if (device->bytesAvailable() < needed)
        return NeedMore;

    uchar rawLength[4];
    if (device->read(reinterpret_cast<char *>(rawLength), 4) != 4)
        return NeedMore;
    const quint32 length = qFromBigEndian<quint32>(rawLength);
    QByteArray body = device->read(qint64(m_size));
    m_waitingForBody = false;
    const quint64 size = m_size;
    m_size = 0;
    // The count decides where the next frame begins; a byte array that claims another length
    // (or is null, 0xFFFFFFFF) is not trusted and the frame is dropped.
    if (quint64(body.size()) != size || quint64(length) != size)
        return Dropped;
    *json = body;
    return Frame;
}

} // namespace FileFrame
