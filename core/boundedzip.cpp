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

    QByteArray out;
    // Trust the header only as a hint, and only up to 1 MiB of it.
    out.resize(
        int(std::min<qint64>(std::max<qint64>(declared, 256), std::min<qint64>(cap, 1 << 20))));
    qint64 produced = 0;
    int rc = Z_OK;
    for (;;) {
        if (produced == out.size()) {
            if (produced >= cap) {
                // Full to the cap: only acceptable if the stream ends right here.
                unsigned char probe;
                zs.next_out = &probe;
                zs.avail_out = 1;
                rc = inflate(&zs, Z_NO_FLUSH);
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
