#pragma once

// Decompression of Qt's compressed byte-array form (qCompress: a 4-byte big-endian length, then
// a zlib stream) with a hard cap on the output, for data that comes from outside. The declared
// length is checked against the cap before anything is allocated, and the stream is inflated in
// pieces, so neither a lying header nor a "zip bomb" can make it use more than maxSize bytes.

#include <QByteArray>

// Returns the decompressed bytes. *ok (when given) is false for data that is truncated, corrupt,
// declares more than maxSize bytes or inflates to more than maxSize; the result is then empty.
QByteArray qUncompressBounded(const QByteArray &data, qint64 maxSize, bool *ok = nullptr);
