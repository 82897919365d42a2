#pragma once

// Decompression of Qt's compressed byte-array form (qCompress: a 4-byte big-endian length, then
// a zlib stream) with a hard cap on the output, for data that comes from outside. The declared
// length is checked against the cap before anything is allocated, and the stream is inflated in
// pieces, so neither a lying header nor a "zip bomb" can make it use more than maxSize bytes.

#include <QByteArray>
#include <QString>

// Returns the decompressed bytes. *ok (when given) is false for data that is truncated, corrupt,
// declares more than maxSize bytes or inflates to more than maxSize; the result is then empty.
QByteArray qUncompressBounded(const QByteArray &data, qint64 maxSize, bool *ok = nullptr);

#include <functional>
#include <memory>

// Inflates one block of Qt's compressed form that arrives in pieces (read from a file a piece at
// a time), giving the output in pieces to a sink, so that a block of any size costs a few
// hundred KiB of memory. The block's own size field (its first 4 bytes) is checked against the
// stream: output beyond the field stops the inflation before the sink sees a byte of it, and a
// stream that ends short of the field is refused, so a sink is never given more than the field
// says. A field above maxSize is refused before anything is inflated.
//
// States: Header (fewer than 4 bytes seen) -> Stream (inflating) -> Done (the stream ended with
// exactly the declared bytes and no byte after it); any refusal -> Failed, with fault() saying
// which. feed() in Done or Failed changes nothing and returns false.
class BoundedInflater
{
public:
    enum class Fault {
        None,
        // The block is shorter than its size field.
        CutShort,
        // The size field is above maxSize.
        TooLarge,
        // The stream would give more bytes than the size field says.
        Longer,
        // The stream ended before giving the bytes the size field says.
        Shorter,
        // Bytes follow the end of the stream inside the block.
        Trailing,
        // The stream is not a valid zlib stream.
        Corrupt,
        // The sink refused a piece.
        Sink,
    };
    // Takes one piece of the output; false stops the inflation (Fault::Sink).
    using Sink = std::function<bool(const char *data, qint64 size)>;
    // The output pieces are at most this large.
    static constexpr int pieceSize = 64 * 1024;

    explicit BoundedInflater(qint64 maxSize);
    ~BoundedInflater();
    BoundedInflater(const BoundedInflater &) = delete;
    BoundedInflater &operator=(const BoundedInflater &) = delete;

    // Gives the next piece of the block; last is true for the piece that ends it (it may be
    // empty). True while the block is well so far (and, after the last piece, complete).
    bool feed(const char *data, qint64 size, bool last, const Sink &sink);

    bool done() const { return state == State::Done; }
    Fault fault() const { return failure; }
    // The size field, -1 until its 4 bytes were fed.
    qint64 declaredSize() const { return declared; }
    // Bytes given to the sink so far.
    qint64 produced() const { return out; }
    // What is wrong, in words, for a message (empty without a fault).
    QString faultText() const;

private:
    enum class State { Header, Stream, Done, Failed };
    bool fail(Fault fault);
    bool inflateSome(const char *data, qint64 size, bool last, const Sink &sink);

    struct Stream;
    std::unique_ptr<Stream> stream;
    State state = State::Header;
    Fault failure = Fault::None;
    qint64 maxSize;
    qint64 declared = -1;
    qint64 out = 0;
    unsigned char header[4] = {};
    int headerBytes = 0;
};
