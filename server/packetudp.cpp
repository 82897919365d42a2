/*
 * Cuts a message into numbered datagrams and keeps its compressed form, so that sending it again
 * needs no second compression. The payload is compressed on first need, in compressedPayload(),
 * and the result serves until the payload changes; compress() goes further and drops the plain
 * bytes. datagramSource() wraps the compressed bytes and the header in an object that builds
 * single parts on request, and toDatagrams() collects a chosen set of them. The configured part
 * size and the serial counter are shared by the whole process.
 */
#include "server/packetudp.h"

#include "core/types.h"
#include "server/packetcodec.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
std::atomic<int> configuredPartSize{PacketCodec::maxPartSize};
std::atomic<quint64> lastSerial{0};
std::function<void(qint64)> &compressHook()
{
    static std::function<void(qint64)> hook;
    return hook;
}
} // namespace

packetUdp::packetUdp(QObject *parent)
    : QObject(parent)
{}

// A copy keeps the serial and the compressed cache: it stands for the same message, so lastSerial
// does not move.
packetUdp::packetUdp(const packetUdp &other)
    : QObject(nullptr)
    , PacketFields(other)
    , compressedFrom(other.compressedFrom)
    , compressed(other.compressed)
    , compressedOnly(other.compressedOnly)
    , m_serial(other.m_serial)
{}

packetUdp::packetUdp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                     const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , PacketFields(code, subcode, clientPN, clientId, payload)
    , m_serial(++lastSerial)
{}

packetUdp::packetUdp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , PacketFields(code, 0, clientPN, 0, payload)
    , m_serial(++lastSerial)
{}

quint64 packetUdp::lastSerialGiven()
{
    return lastSerial.load();
}

packetUdp &packetUdp::operator=(const packetUdp &other)
{
    PacketFields::operator=(other);
    compressedFrom = other.compressedFrom;
    compressed = other.compressed;
    compressedOnly = other.compressedOnly;
    m_serial = other.m_serial;
    return *this;
}

void packetUdp::compress()
{
    if (compressedOnly)
        return;
    // Must run while the payload is still there and before the flag is set: with the flag set and
    // the payload empty, it would return the cache as it stands.
    compressedPayload();
    compressedOnly = true;
    payload = QByteArray();
    // This copy shares the payload's buffer, so the memory is released only when both are dropped.
    compressedFrom = QByteArray();
}

QByteArray packetUdp::content() const
{
    return compressedOnly ? PacketCodec::uncompress(compressed) : payload;
}

void packetUdp::setCompressHook(std::function<void(qint64 bytes)> hook)
{
    compressHook() = std::move(hook);
}

qint64 packetUdp::heldBytes() const
{
    // compressedFrom is left out because it shares the payload's buffer and would count the same
    // bytes twice.
    return payload.size() + compressed.size();
}

bool packetUdp::isControl() const
{
    // Inside an RC_ToClient message the subcode carries the real code, so a wrapped RC_Ping is
    // judged like a plain one.
    const qint8 own = code == Enums::RC_ToClient ? subcode : code;
    return own < 0 || own == 3 || own == Enums::RC_Ack || own == Enums::RC_Ping ||
           own == Enums::RC_Resend;
}

bool packetUdp::isYieldingControl() const
{
    const qint8 own = code == Enums::RC_ToClient ? subcode : code;
    return own == Enums::RC_Ack || own == Enums::RC_Ping;
}

// The isNull test matters for a new message with an empty payload: both arrays then have the same
// data pointer and size 0, and without the test it would count as compressed already. The
// reference returned is to the member, so a later recompression changes what it shows.
const QByteArray &packetUdp::compressedPayload() const
{
    // Once compressed for good a payload set again is a new message's: it is compressed anew.
    if (compressedOnly && payload.isEmpty())
        return compressed;
    compressedOnly = false;
    // The kept copy shares the payload's bytes, so any change of the payload detaches it and
    // moves its data: the same data pointer and size mean the same bytes.
    if (compressed.isNull() || compressedFrom.constData() != payload.constData() ||
        compressedFrom.size() != payload.size()) {
        // The hook hears of real compressions only, with the plain size; a cache hit does not
        // reach it.
        if (const auto &hook = compressHook())
            hook(payload.size());
        compressed = PacketCodec::compress(payload);
        // Holding this reference also keeps the old buffer alive, so its address cannot be reused
        // for other bytes and pass the pointer test.
        compressedFrom = payload;
    }
    return compressed;
}

void packetUdp::setPartSize(int size)
{
    configuredPartSize = PacketCodec::effectivePartSize(size);
}

int packetUdp::partSize()
{
    return configuredPartSize;
}

namespace {

void putBig16(char *at, quint16 value)
{
    at[0] = char(value >> 8);
    at[1] = char(value);
}

// The parts of one message: the header bytes common to all, then per part its number, its
// length (twice) and its slice of the compressed payload.
class PacketDatagrams : public DatagramSource
{
public:
    // Keeps its own references to the bytes, so it can outlive the packet. The division rounds up:
    // 2500 bytes in parts of 1000 give (2500 + 999) / 1000 = 3 parts.
    PacketDatagrams(const QByteArray &compressed, int partSize, const QByteArray &prefix,
                    int sendInterval, int pingTime)
        : compressed(compressed)
        , partSize(partSize)
        , parts(qMax(1, int((compressed.size() + partSize - 1) / partSize)))
        , prefix(prefix)
        , sendInterval(qint8(sendInterval))
        , pingTime(qint8(pingTime))
    {}

    int count() const override { return parts; }
    int size(int index) const override { return packetUdp::headerSize + length(index); }
    int sharedSize(int index) const override
    {
        (void)index;
        return packetUdp::headerSize;
    }
    QByteArray datagram(int index) const override
    {
        const int len = length(index);
        // Uninitialized, so each header byte has to be written below: the fields fill bytes 0 to
        // 19. The index is not checked and must lie between 0 and parts - 1.
        QByteArray d(packetUdp::headerSize + len, Qt::Uninitialized);
        char *at = d.data();
        memcpy(at, prefix.constData(), 8);
        putBig16(at + 8, quint16(parts));
        at[10] = char(sendInterval);
        at[11] = char(pingTime);
        putBig16(at + 12, quint16(index));
        putBig16(at + 14, quint16(len));
        // The length again, as QDataStream::writeBytes has it: 32 bits.
        putBig16(at + 16, 0);
        putBig16(at + 18, quint16(len));
        memcpy(at + packetUdp::headerSize, compressed.constData() + qsizetype(index) * partSize,
               size_t(len));
        return d;
    }

private:
    int length(int index) const
    {
        // The last part takes the rest: 2500 - 1000 * 2 = 500 bytes. With exactly 2000 bytes there
        // are two parts and the last one is full.
        return index == parts - 1 ? compressed.size() - partSize * (parts - 1) : partSize;
    }

    const QByteArray compressed;
    const int partSize;
    const int parts;
    const QByteArray prefix;
    const qint8 sendInterval;
    const qint8 pingTime;
};

} // namespace

std::shared_ptr<const DatagramSource> packetUdp::datagramSource(int sendInterval, int pingTime,
                                                                int size) const
{
    const QByteArray &c = compressedPayload();
    // Size 0 selects the configured part size.
    const int s = PacketCodec::effectivePartSize(size == 0 ? partSize() : size);
    if ((c.size() + s - 1) / s > 0xFFFF)
        return nullptr; // a part count must fit its 16-bit field
    QByteArray prefix;
    QDataStream out(&prefix, QIODevice::WriteOnly);
    PacketCodec::prepare(out);
    PacketCodec::writeHeader(out, clientPN, code, subcode, flag, clientId);
    return std::make_shared<PacketDatagrams>(c, s, prefix, sendInterval, pingTime);
}

// Compresses the payload if that is not done yet; the result stays cached for the sending that
// follows.
bool packetUdp::exceedsPartCount() const
{
    const int s = PacketCodec::effectivePartSize(partSize());
    return (compressedPayload().size() + s - 1) / s > 0xFFFF;
}

// An empty list asks for all parts, but a list with only out-of-range numbers selects none. With
// count 3, the list 5, 2, 0, 2 gives 0, 2.
QList<quint16> packetUdp::selectParts(int count, const QList<quint16> &parts)
{
    QList<quint16> selected;
    if (parts.isEmpty()) {
        selected.reserve(count);
        for (int n = 0; n < count; ++n)
            selected.append(quint16(n));
        return selected;
    }
    for (quint16 n : parts)
        if (n < count)
            selected.append(n);
    // std::unique removes only neighbouring duplicates, hence the sort first.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

QList<QByteArray> packetUdp::toDatagrams(int sendInterval, int pingTime,
                                         const QList<quint16> &parts) const
{
    return toDatagrams(sendInterval, pingTime, parts, partSize());
}

QList<QByteArray> packetUdp::toDatagrams(int sendInterval, int pingTime,
                                         const QList<quint16> &parts, int size) const
{
    QList<QByteArray> result;
    // A size of 0 becomes maxPartSize here, before datagramSource() could read it as the
    // configured size.
    const std::shared_ptr<const DatagramSource> source =
        datagramSource(sendInterval, pingTime, PacketCodec::effectivePartSize(size));
    if (!source)
        return result;
    for (quint16 n : selectParts(source->count(), parts))
        result.append(source->datagram(n));
    return result;
}

// Reads only the eight common header bytes; the part fields and the slice stay in the stream for
// the caller.
QDataStream &operator>>(QDataStream &in, packetUdp &packet)
{
    PacketCodec::prepare(in);
    in >> packet.magic[0] >> packet.magic[1] >> packet.magic[2];
    in >> packet.clientPN >> packet.code >> packet.subcode >> packet.flag >> packet.clientId;
    return in;
}
