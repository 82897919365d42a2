/*
 * Builds a PNG in memory: the signature, then the IHDR, IDAT and IEND chunks, each with its length
 * and checksum. The same blank row is fed to one zlib stream height times, so memory holds one
 * row, a 64 KiB output buffer and the compressed data, never the whole picture.
 */
#include "tests/support/hugepng.h"

#include <QtEndian>

#include <zlib.h>

#include <vector>

namespace {

void appendChunk(QByteArray *png, const char type[4], const QByteArray &data)
{
    uchar length[4];
    qToBigEndian<quint32>(quint32(data.size()), length);
    png->append(reinterpret_cast<const char *>(length), 4);
    QByteArray typed(type, 4);
    typed += data;
    png->append(typed);
    // The checksum covers the chunk's type and data but not its length, hence the joined array.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()));
    uchar crcBytes[4];
    qToBigEndian<quint32>(quint32(crc), crcBytes);
    png->append(reinterpret_cast<const char *>(crcBytes), 4);
}

} // namespace

QByteArray hugePng(int width, int height)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);

    // The last three bytes stay 0: compression, filter and interlace method.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(width), reinterpret_cast<uchar *>(header.data()));
    qToBigEndian<quint32>(quint32(height), reinterpret_cast<uchar *>(header.data()) + 4);
    header[8] = 1; // bit depth
    header[9] = 0; // grey
    appendChunk(&png, "IHDR", header);

    // Each row: filter byte 0, then width / 8 (rounded up) zero bytes; deflated in one stream.
    const std::vector<Bytef> row(size_t(1 + (width + 7) / 8), 0);
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    QByteArray compressed;
    std::vector<Bytef> out(1 << 16);
    auto drain = [&](int flush) {
        // A full output buffer may mean that more is waiting, so deflate runs again until space is
        // left over; by then it has also used up the row.
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            compressed.append(reinterpret_cast<const char *>(out.data()),
                              int(out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    // A width of 10 gives rows of 1 + 17 / 8 = 3 bytes.
    for (int y = 0; y < height; ++y) {
        stream.next_in = const_cast<Bytef *>(row.data());
        stream.avail_in = uInt(row.size());
        drain(Z_NO_FLUSH);
    }
    drain(Z_FINISH);
    deflateEnd(&stream);
    appendChunk(&png, "IDAT", compressed);
    appendChunk(&png, "IEND", QByteArray());
    return png;
}
