/*
 * Inflates qCompress data, a 4-byte big-endian length and a zlib stream, while keeping the output
 * within a limit. One path takes a whole block and returns a growing array; the other takes a
 * block in pieces and hands the output to a sink. In the second, feed() gathers the length,
 * possibly over several calls, and then passes the rest to inflateSome(). The zlib state lives on
 * between calls, so pieces must come in order, and one object serves one block.
 */
#include "core/boundedzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

QByteArray qUncompressBounded(const QByteArray &data, qint64 maxSize, bool *ok)
{
    auto fail = [ok]() {
        if (ok)
            *ok = false;
        return QByteArray();
    };
    if (ok)
        *ok = true;
    if (data.size() < 4 || maxSize < 0)
        return fail();

    const auto *in = reinterpret_cast<const uchar *>(data.constData());
    const quint32 declared =
        (quint32(in[0]) << 24) | (quint32(in[1]) << 16) | (quint32(in[2]) << 8) | quint32(in[3]);
    if (qint64(declared) > maxSize)
        return fail();
    // qCompress writes an empty input as the bare header.
    if (declared == 0 && data.size() == 4)
        return QByteArray();
    // The cap on what a QByteArray can hold at all.
    const qint64 cap = std::min<qint64>(maxSize, qint64(std::numeric_limits<int>::max()) - 64);

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return fail();
    zs.next_in = const_cast<Bytef *>(in + 4);
    zs.avail_in = uInt(data.size() - 4);

    // The first allocation lies between 256 bytes and 1 MiB unless the cap is lower: a declared 10
    // gives 256, a declared 5 MB gives 1 MiB. Later growth follows the bytes really produced.
    QByteArray out;
    // Trust the header only as a hint, and only up to 1 MiB of it.
    out.resize(
        int(std::min<qint64>(std::max<qint64>(declared, 256), std::min<qint64>(cap, 1 << 20))));
    qint64 produced = 0;
    int rc = Z_OK;
    for (;;) {
        // The array is full, so it doubles up to the cap. At the cap, one spare byte tells a
        // stream that has only its end left to read from one with more output.
        if (produced == out.size()) {
            if (produced >= cap) {
                // Full to the cap: only acceptable if the stream ends right here.
                unsigned char probe;
                zs.next_out = &probe;
                zs.avail_out = 1;
                rc = inflate(&zs, Z_NO_FLUSH);
                // avail_out still at 1 means that nothing was written to the probe, so the output
                // fits exactly.
                if (rc == Z_STREAM_END && zs.avail_out == 1)
                    break;
                inflateEnd(&zs);
                return fail();
            }
            out.resize(int(std::min<qint64>(cap, qint64(out.size()) * 2)));
        }
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        zs.avail_out = uInt(out.size() - produced);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Counted from the whole array: 1024 bytes with 24 left over means 1000 produced so far.
        produced = qint64(out.size()) - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
            // No progress possible with output space left: the input is truncated.
            inflateEnd(&zs);
            return fail();
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&zs);
            return fail();
        }
    }
    inflateEnd(&zs);
    out.resize(int(produced));
    return out;
}

// Owns the zlib state and the output buffer. The flag keeps inflateEnd() from running on a state
// that inflateInit() never set up, as when the header is refused.
struct BoundedInflater::Stream
{
    z_stream zs{};
    bool initialised = false;
    std::unique_ptr<char[]> buffer{new char[BoundedInflater::pieceSize]};
    ~Stream()
    {
        if (initialised)
            inflateEnd(&zs);
    }
};

BoundedInflater::BoundedInflater(qint64 maxSize)
    : stream(new Stream)
    , maxSize(maxSize)
{}

// Defined here, where Stream is a complete type, because the unique_ptr has to delete it.
BoundedInflater::~BoundedInflater() = default;

// Returns false so that a caller can record the fault and leave in one statement.
bool BoundedInflater::fail(Fault fault)
{
    state = State::Failed;
    failure = fault;
    return false;
}

QString BoundedInflater::faultText() const
{
    switch (failure) {
    case Fault::None:
        return QString();
    case Fault::CutShort:
        return QStringLiteral("the block is shorter than its size field");
    case Fault::TooLarge:
        return QStringLiteral("its size field says %1 bytes, more than %2")
            .arg(declared)
            .arg(maxSize);
    case Fault::Longer:
        return QStringLiteral("the data is larger than its size field says (%1 bytes)")
            .arg(declared);
    case Fault::Shorter:
        return QStringLiteral("the data ends after %1 bytes, short of the %2 bytes its size field "
                              "says")
            .arg(out)
            .arg(declared);
    case Fault::Trailing:
        return QStringLiteral("bytes follow the end of its compressed data");
    case Fault::Corrupt:
        return QStringLiteral("the data is corrupt");
    case Fault::Sink:
        return QStringLiteral("its output was refused");
    }
    return QString();
}

bool BoundedInflater::feed(const char *data, qint64 size, bool last, const Sink &sink)
{
    if (state == State::Failed)
        return false;
    // An empty piece after the end is accepted, so a caller may close with an empty last piece.
    // Any further byte turns Done into Failed.
    if (state == State::Done)
        return size == 0 || fail(Fault::Trailing);
    // The size field may be split between pieces. Both data and size advance, so what remains
    // after the fourth byte belongs to the stream. Bytes 0, 0, 1, 0 give 256.
    while (state == State::Header && size > 0) {
        header[headerBytes++] = uchar(*data++);
        --size;
        if (headerBytes == 4) {
            declared = (qint64(header[0]) << 24) | (qint64(header[1]) << 16) |
                       (qint64(header[2]) << 8) | qint64(header[3]);
            if (declared > maxSize)
                return fail(Fault::TooLarge);
            if (inflateInit(&stream->zs) != Z_OK)
                return fail(Fault::Corrupt);
            stream->initialised = true;
            state = State::Stream;
        }
    }
    if (state == State::Header) {
        if (!last)
            return true;
        return fail(Fault::CutShort);
    }
    // qCompress writes an empty input as the bare size field.
    if (declared == 0 && out == 0 && stream->zs.total_in == 0 && size == 0 && last) {
        state = State::Done;
        return true;
    }
    return inflateSome(data, size, last, sink);
}

// The outer loop splits the input and the inner one drains the output into the buffer until the
// part is used up. An empty last piece still makes one pass, so output held back by zlib can come
// out.
bool BoundedInflater::inflateSome(const char *data, qint64 size, bool last, const Sink &sink)
{
    z_stream &zs = stream->zs;
    char *buffer = stream->buffer.get();
    // zlib counts its input in 32-bit lengths: a larger piece goes in parts.
    while (size > 0 || last) {
        const qint64 part = std::min<qint64>(size, 1 << 30);
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        zs.avail_in = uInt(part);
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef *>(buffer);
            zs.avail_out = uInt(pieceSize);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return fail(Fault::Corrupt);
            const qint64 got = qint64(pieceSize) - zs.avail_out;
            // Compared before the sink is called: with 100 declared and 90 delivered, a piece of
            // 20 exceeds the 10 left and is dropped whole.
            if (got > declared - out)
                return fail(Fault::Longer);
            if (got > 0 && !sink(buffer, got))
                return fail(Fault::Sink);
            out += got;
            if (rc == Z_STREAM_END) {
                // Input can be left over in this part or in parts not yet given to zlib; both
                // count as trailing.
                if (zs.avail_in != 0 || part < size)
                    return fail(Fault::Trailing);
                if (out != declared)
                    return fail(Fault::Shorter);
                state = State::Done;
                return true;
            }
            // Z_BUF_ERROR, or output space left over: this part of the input is used up.
            if (rc == Z_BUF_ERROR || (zs.avail_out != 0 && zs.avail_in == 0))
                break;
        }
        data += part;
        size -= part;
        // Needed when last is set, since the loop condition alone would then never end.
        if (size == 0)
            break;
    }
    // Reached without an end of stream. If all declared bytes did come out, only the stream's
    // ending is missing, which counts as corrupt.
    if (last)
        return fail(out < declared ? Fault::Shorter : Fault::Corrupt);
    return true;
}
