#include "server/packetcodec.h"

#include "core/boundedzip.h"

#include <zlib.h>

#include <limits>
#include <memory>

namespace PacketCodec {

int effectivePartSize(int configured)
{
    if (configured <= 0 || configured > maxPartSize)
        return maxPartSize;
    return configured;
}

void prepare(QDataStream &stream)
{
    stream.setVersion(QDataStream::Qt_5_2); // stream version 15
    stream.setByteOrder(QDataStream::BigEndian);
}

void writeHeader(QDataStream &out, quint8 clientPN, qint8 code, qint8 subcode, qint8 flag,
                 quint8 clientId)
{
    out << qint8('K') << qint8('V') << qint8('L');
    out << clientPN << code << subcode << flag << clientId;
}

namespace {

// One deflate state per thread, reset between messages: setting a state up allocates and clears
// about 256 KiB, which for small answers costs more than compressing them. A state for small
// payloads has a window and a hash of their size (windowBits 11, memLevel 5), so that its reset
// clears 8 KiB, not 64 KiB; one for tiny payloads (pings, acknowledgements, a record's fields)
// a window of 512 bytes and a hash of 512 entries (windowBits 9, memLevel 2): its reset clears
// 1 KiB.
enum class Tier { Large, Small, Tiny };

class Deflater
{
public:
    Deflater(int level, Tier tier)
        : level(level)
    {
        switch (tier) {
        case Tier::Large:
            ready = deflateInit(&zs, level) == Z_OK;
            break;
        case Tier::Small:
            ready = deflateInit2(&zs, level, Z_DEFLATED, 11, 5, Z_DEFAULT_STRATEGY) == Z_OK;
            break;
        case Tier::Tiny:
            ready = deflateInit2(&zs, level, Z_DEFLATED, 9, 2, Z_DEFAULT_STRATEGY) == Z_OK;
            break;
        }
    }
    ~Deflater()
    {
        if (ready)
            deflateEnd(&zs);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Empty when zlib fails; the caller then falls back to qCompress.
    QByteArray run(const QByteArray &payload)
    {
        if (!ready || deflateReset(&zs) != Z_OK)
            return QByteArray();
        const uLong bound = deflateBound(&zs, uLong(payload.size()));
        if (bound > uLong(std::numeric_limits<int>::max() - 4))
            return QByteArray();
        QByteArray out(int(bound) + 4, Qt::Uninitialized);
        auto *head = reinterpret_cast<uchar *>(out.data());
        const quint32 n = quint32(payload.size());
        head[0] = uchar(n >> 24);
        head[1] = uchar(n >> 16);
        head[2] = uchar(n >> 8);
        head[3] = uchar(n);
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payload.constData()));
        zs.avail_in = uInt(payload.size());
        zs.next_out = head + 4;
        zs.avail_out = uInt(bound);
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
            return QByteArray();
        out.resize(int(4 + zs.total_out));
        return out;
    }

    const int level;

private:
    z_stream zs{};
    bool ready = false;
};

} // namespace

bool looksIncompressible(const QByteArray &payload)
{
    if (payload.size() < sniffBytes)
        return false;
    const QByteArray head = QByteArray::fromRawData(payload.constData(), sniffBytes);
    return compress(head, answerLevel).size() - 4 >= sniffBytes - sniffBytes * 3 / 100;
}

QByteArray compress(const QByteArray &payload)
{
    const bool stored = payload.size() >= sniffFrom && looksIncompressible(payload);
    return compress(payload, stored ? 0 : answerLevel);
}

QByteArray compress(const QByteArray &payload, int level)
{
    if (payload.isEmpty())
        return QByteArray(4, '\0'); // what qCompress writes for an empty input
    if (level < 0 || level > 9)
        level = answerLevel;
    // Kept per thread, per level and per size; in practice a thread only ever uses answerLevel.
    thread_local std::unique_ptr<Deflater> deflaters[3][10];
    const Tier tier = payload.size() <= tinyPayloadBytes    ? Tier::Tiny
                      : payload.size() <= smallPayloadBytes ? Tier::Small
                                                            : Tier::Large;
    auto &d = deflaters[int(tier)][level];
    if (!d)
        d = std::make_unique<Deflater>(level, tier);
    QByteArray out = d->run(payload);
    return out.isEmpty() ? qCompress(payload, level) : out;
}

QByteArray uncompress(const QByteArray &compressed)
{
    if (compressed.size() < 4)
        return QByteArray();
    bool ok = false;
    QByteArray plain = qUncompressBounded(compressed, maxPayloadSize, &ok);
    return ok ? plain : QByteArray();
}

} // namespace PacketCodec
