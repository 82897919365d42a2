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

// Payloads from this size on are sniffed before they are compressed: office templates, pictures
// and archives are data that deflate cannot shrink, and deflating megabytes of them would hold
// the server's thread for tens of milliseconds for nothing. When the first `sniffBytes` shrink by
// less than 3 %, the payload goes out in stored blocks (level 0), which every reader inflates.
constexpr int sniffFrom = 256 * 1024;
constexpr int sniffBytes = 64 * 1024;
bool looksIncompressible(const QByteArray &payload);

// Payloads up to this size are deflated by a state of their size (a window of this size, a
// hash of 4096 entries, room for their symbols in one block): a reset clears its 8 KiB hash
// instead of the 64 KiB one of zlib's default state, which for an acknowledgement or a small
// answer cost more than compressing it. The stream is the same zlib format with a smaller
// window, which every reader inflates.
constexpr int smallPayloadBytes = 2048;
// Payloads up to this size have a state of a 512-byte window and a 512-entry hash (1 KiB to
// clear), room for their symbols in one block.
constexpr int tinyPayloadBytes = 256;

// The qCompress form (4-byte big-endian length, then a zlib stream), made with a deflate state
// kept per thread and reset between messages. qUncompress reads it. The first form compresses
// an answer: answerLevel, or stored blocks for an incompressible payload; the second one at the
// level given (0 = stored blocks).
QByteArray compress(const QByteArray &payload);
QByteArray compress(const QByteArray &payload, int level);
// Empty when the data are not a valid compressed payload or declare more than maxPayloadSize.
QByteArray uncompress(const QByteArray &compressed);

} // namespace PacketCodec
