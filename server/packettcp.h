#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QObject>

#include "server/packetfields.h"

// One packet of the client protocol as it travels over TCP: one length-prefixed frame.
//
// Frame: qint32 length of what follows, "KVL", clientPN, code, subcode, flag, clientId (one byte
// each), then a QByteArray (quint32 length + bytes) holding qCompress(payload, 9). Streams are
// QDataStream version 15, big-endian.
class packetTcp
    : public QObject
    , public PacketFields
{
    Q_OBJECT
public:
    explicit packetTcp(QObject *parent = nullptr);
    packetTcp(const packetTcp &other);
    packetTcp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
              const QByteArray &payload, QObject *parent = nullptr);
    packetTcp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent = nullptr);
    packetTcp &operator=(const packetTcp &other);

    // The whole frame, length prefix included, ready to be written to a socket in one piece:
    // frameHead, then the compressed payload.
    QByteArray toFrame() const;
    // The frame of `fields` (their payload aside) around a payload already compressed
    // (PacketCodec::compress): what goes before those bytes, length prefix included. The head
    // and the compressed bytes, written one after the other, are the frame toFrame makes.
    static QByteArray frameHead(const PacketFields &fields, const QByteArray &compressed);
};

// Writes a whole frame, length prefix included (toFrame).
QDataStream &operator<<(QDataStream &out, const packetTcp &packet);

// Reads a frame whose qint32 length the caller has already consumed. A payload that does not
// uncompress becomes empty; the magic is stored, not judged.
QDataStream &operator>>(QDataStream &in, packetTcp &packet);
