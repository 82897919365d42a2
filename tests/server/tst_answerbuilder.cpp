// The answers on their way to the send queue, without a project server: what they count against
// the budget while they wait, the order in which file answers are admitted, and the order in
// which each client's answers are delivered.

#include "server/answerbuilder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

QByteArray bytesOf(int n, char c)
{
    return QByteArray(n, c);
}

struct Delivered
{
    AnswerBuilder::Client client;
    QByteArray content;
};

} // namespace

class tst_answerbuilder : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        delivered.clear();
        asked.clear();
        admitting = true;
        builder.reset(new AnswerBuilder);
        builder->largeBytes = 1024;
        builder->retryMs = 5;
        builder->deliver = [this](const AnswerBuilder::Client &client, const packetUdp &packet,
                                  quint8) {
            delivered.push_back({client, packet.content()});
        };
        builder->admits = [this](const AnswerBuilder::Client &client, qint64 bytes, bool alone) {
            asked.push_back({client, bytes, alone});
            return admitting;
        };
        QVERIFY(dir.isValid());
    }

    // An answer made in memory is held already: it counts from the moment it is submitted and
    // is built without asking the budget, also while file answers before it wait for room.
    void answerInMemoryCountsAndPassesWaitingFiles()
    {
        admitting = false;
        const AnswerBuilder::Client a{2, false};
        const AnswerBuilder::Client b{3, false};
        QVERIFY(builder->submitFile(a, packetUdp(20, 0, 1, 2, "head"), writeFile("a", 40000), 40000,
                                    1));
        QCOMPARE(builder->inFlightBytes(), 0); // the file is not read yet
        const QByteArray list = bytesOf(5000, 'x');
        QVERIFY(builder->submit(b, packetUdp(6, 0, 1, 3, list), 1));
        QCOMPARE(builder->inFlightBytes(), qint64(list.size()));
        QVERIFY(QTest::qWaitFor([&] { return delivered.size() == 1; }, 5000));
        QCOMPARE(delivered.front().client, b);
        QCOMPARE(delivered.front().content, list);
        QCOMPARE(builder->parkedCount(), 1);
        QVERIFY(!asked.empty());
        for (const Asked &a2 : asked)
            QCOMPARE(a2.client, a);

        admitting = true;
        QVERIFY(QTest::qWaitFor([&] { return delivered.size() == 2; }, 5000));
        QCOMPARE(delivered.back().content, QByteArray("head") + bytesOf(40000, 'a'));
        QCOMPARE(builder->inFlightBytes(), 0);
    }

    // File answers are admitted in the order they were asked: a large one that does not fit is
    // not passed by a smaller one that would, and the budget is asked only for the first.
    void fileAnswersAdmittedInOrder()
    {
        const AnswerBuilder::Client a{2, false};
        const AnswerBuilder::Client b{3, true};
        builder->admits = [this](const AnswerBuilder::Client &client, qint64 bytes, bool alone) {
            asked.push_back({client, bytes, alone});
            return admitting && bytes < 100000;
        };
        QVERIFY(builder->submitFile(a, packetUdp(20, 0, 1, 2, "big"), writeFile("big", 200000),
                                    200000, 1));
        QVERIFY(builder->submitFile(b, packetUdp(20, 0, 1, 3, "small"), writeFile("small", 2000),
                                    2000, 1));
        QTest::qWait(50);
        QVERIFY(delivered.empty());
        QCOMPARE(builder->parkedCount(), 2);
        for (const Asked &a2 : asked) {
            QCOMPARE(a2.client, a);
            QVERIFY(a2.alone); // nothing else is built or ready
        }

        builder->admits = [this](const AnswerBuilder::Client &client, qint64 bytes, bool alone) {
            asked.push_back({client, bytes, alone});
            return true;
        };
        QVERIFY(QTest::qWaitFor([&] { return delivered.size() == 2; }, 5000));
        // Both are built side by side once admitted; each client's comes whole.
        for (const Delivered &d : delivered)
            QCOMPARE(d.content.size(), d.client == a ? 3 + 200000 : 5 + 2000);
    }

    // One client's answers leave in the order it asked, whatever is built first; forget drops
    // what is still waiting and lets the counts go.
    void clientOrderAndForget()
    {
        const AnswerBuilder::Client a{2, false};
        QVERIFY(
            builder->submitFile(a, packetUdp(20, 0, 1, 2, "f"), writeFile("f", 300000), 300000, 1));
        QVERIFY(builder->submit(a, packetUdp(6, 0, 2, 2, "small"), 1)); // ready at once
        QVERIFY(QTest::qWaitFor([&] { return delivered.size() == 2; }, 5000));
        QCOMPARE(delivered.at(0).content.size(), 1 + 300000);
        QCOMPARE(delivered.at(1).content, QByteArray("small"));

        admitting = false;
        QVERIFY(builder->submitFile(a, packetUdp(20, 0, 3, 2, "g"), writeFile("g", 5000), 5000, 1));
        QVERIFY(builder->submit(a, packetUdp(6, 0, 4, 2, bytesOf(4000, 'y')), 1));
        QVERIFY(QTest::qWaitFor([&] { return builder->parkedCount() == 1; }, 5000));
        QVERIFY(builder->isWaiting(a));
        builder->forget(a);
        builder->waitForWorker();
        QVERIFY(!builder->isWaiting(a));
        QCOMPARE(builder->inFlightBytes(), 0);
        QCOMPARE(builder->parkedCount(), 0);
        QCOMPARE(int(delivered.size()), 2);
    }

    // A file that fits the budget only alone is built once nothing admitted before it still
    // waits. Its client's own later answers, ready behind it, do not count: otherwise neither
    // is ever delivered.
    void fileThatFitsOnlyAloneIsNotHeldByLaterAnswers_data()
    {
        QTest::addColumn<int>("laterBytes");
        QTest::addColumn<bool>("otherFirst");
        QTest::newRow("a small answer of its client behind it") << 200 << false;
        QTest::newRow("a large answer in memory of its client behind it") << 50000 << false;
        QTest::newRow("another client's answer in memory asked before it") << 200 << true;
    }
    void fileThatFitsOnlyAloneIsNotHeldByLaterAnswers()
    {
        QFETCH(int, laterBytes);
        QFETCH(bool, otherFirst);
        const AnswerBuilder::Client a{2, false};
        const AnswerBuilder::Client b{3, false};
        builder->admits = [this](const AnswerBuilder::Client &client, qint64 bytes, bool alone) {
            asked.push_back({client, bytes, alone});
            return admitting && alone;
        };
        // No room at first: the file is parked when its client's next answer comes.
        admitting = false;
        if (otherFirst)
            QVERIFY(builder->submit(b, packetUdp(6, 0, 1, 3, bytesOf(80000, 'b')), 1));
        QVERIFY(builder->submitFile(a, packetUdp(20, 0, 1, 2, "head"), writeFile("t", 90000), 90000,
                                    1));
        QVERIFY(builder->submit(a, packetUdp(6, 0, 2, 2, bytesOf(laterBytes, 'z')), 1));
        QCOMPARE(builder->parkedCount(), 1);
        admitting = true;
        QVERIFY(
            QTest::qWaitFor([&] { return int(delivered.size()) == (otherFirst ? 3 : 2); }, 5000));
        if (otherFirst) {
            QCOMPARE(delivered.front().client, b);
            // It was asked while the other client's answer was still being built: not alone.
            QVERIFY(!asked.empty() && !asked.front().alone);
        }
        const size_t first = otherFirst ? 1 : 0;
        QCOMPARE(delivered.at(first).content, QByteArray("head") + bytesOf(90000, 't'));
        QCOMPARE(delivered.at(first + 1).content, bytesOf(laterBytes, 'z'));
        QCOMPARE(builder->parkedCount(), 0);
        QCOMPARE(builder->inFlightBytes(), 0);
    }

    void drainedOnceNothingIsLeft_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("drainedCalls");
        QTest::newRow("the last answer delivered") << "delivered" << 1;
        QTest::newRow("the last answer a file that cannot be read") << "unreadable" << 1;
        QTest::newRow("the session ended") << "forgotten" << 0;
    }

    // The owner of a connection learns once that a client has nothing left waiting (so that
    // its reading goes on, or its connection finishes), also when its last answer turned out
    // to be none; not for a client it forgot, nor while an answer still waits.
    void drainedOnceNothingIsLeft()
    {
        QFETCH(QString, last);
        QFETCH(int, drainedCalls);
        const AnswerBuilder::Client a{2, false};
        std::vector<AnswerBuilder::Client> drained;
        int waitingWhenDrained = -1;
        builder->drained = [&](const AnswerBuilder::Client &client) {
            drained.push_back(client);
            waitingWhenDrained = builder->isWaiting(client) ? 1 : 0;
        };
        QVERIFY(builder->submit(a, packetUdp(6, 0, 1, 2, bytesOf(4000, 'l')), 1)); // large
        const QString path = last == "unreadable" ? dir.filePath("missing") : writeFile("h", 3000);
        QVERIFY(builder->submitFile(a, packetUdp(20, 0, 2, 2, "h"), path, 3000, 1));
        QCOMPARE(builder->waitingBytes(a), qint64(4000 + 1 + 3000));
        if (last == "forgotten")
            builder->forget(a);
        builder->waitForWorker();
        QVERIFY(!builder->isWaiting(a));
        QCOMPARE(builder->waitingBytes(a), qint64(0));
        QCOMPARE(int(drained.size()), drainedCalls);
        if (drainedCalls > 0) {
            QCOMPARE(drained.front(), a);
            QCOMPARE(waitingWhenDrained, 0);
        }
        QCOMPARE(int(delivered.size()), last == "delivered" ? 2 : last == "unreadable" ? 1 : 0);
    }

private:
    struct Asked
    {
        AnswerBuilder::Client client;
        qint64 bytes;
        bool alone;
    };

    QString writeFile(const QString &name, int size)
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.write(bytesOf(size, name.at(0).toLatin1()));
        return file.fileName();
    }

    QTemporaryDir dir;
    std::unique_ptr<AnswerBuilder> builder;
    std::vector<Delivered> delivered;
    std::vector<Asked> asked;
    bool admitting = true;
};

QTEST_GUILESS_MAIN(tst_answerbuilder)
#include "tst_answerbuilder.moc"
