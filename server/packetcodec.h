#pragma once

#include <QByteArray>
#include <QDataStream>

// Pieces shared by the TCP frame and the datagram message of the client protocol.
namespace PacketCodec {

// Largest uncompressed payload accepted from a peer; a larger declared size is refused before
// anything is allocated.
constexpr qint64 maxPayloadSize = 64 * 1024 * 1024;

// Largest datagram part and the part size used when the setting gives none.
constexpr int maxPartSize = 1000;

// The part size in force for a configured value: 0 and values above the limit mean the default.
int effectivePartSize(int configured);

void prepare(QDataStream &stream);
void writeHeader(QDataStream &out, quint8 clientPN, qint8 code, qint8 subcode, qint8 flag,
                 quint8 clientId);
// The zlib level of answers (see the Performance section of the README for the measurement).
constexpr int answerLevel = 4;

// The qCompress form (4-byte big-endian length, then a zlib stream), made with a deflate state
// kept per thread and reset between messages. qUncompress reads it.
QByteArray compress(const QByteArray &payload);
QByteArray compress(const QByteArray &payload, int level);
// Empty when the data are not a valid compressed payload or declare more than maxPayloadSize.
QByteArray uncompress(const QByteArray &compressed);

} // namespace PacketCodec
