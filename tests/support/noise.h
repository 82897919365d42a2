#pragma once

// Bytes that do not compress (xorshift32), the same for the same seed: answers and requests of a
// chosen size on the wire.

#include <QByteArray>

inline QByteArray incompressibleBytes(int size, quint32 seed = 2463534242u)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}
