// The project's upload budget on its own: what fits beside what, the reserve for small messages
// of sessions, one session's share, the strangers' room of their own, charges given back,
// replaced and gone with their holders.

#include "server/reassembly.h"
#include "server/uploadbudget.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// One charge of holder `holder`: `bytes` taken (-1: given back), by a session or a stranger,
// and whether it fits.
struct Take
{
    // Doubles as an index into the charges of charges(), so two steps with the same number act on
    // one and the same charge.
    int holder = 0;
    // 0 is a real charge of an empty message; a negative value takes the give-back branch instead.
    qint64 bytes = 0;
    bool session = true;
    bool fits = true;
};

constexpr qint64 MiB = 1024 * 1024;
// What a message of the largest number of parts is charged as, taken from Reassembly so the rows
// follow its bound.
const qint64 fullDatagram = Reassembly::heldBound(Reassembly::maxParts);

// The arguments put fits before session, the struct the other way round. Both are bool, so a swap
// would compile and quietly turn a refusal into a stranger's charge.
Take take(int holder, qint64 bytes, bool fits, bool session = true)
{
    return Take{holder, bytes, session, fits};
}

Take giveBack(int holder)
{
    // The two flags are placeholders: charges() goes on to the next step before it reads them.
    return Take{holder, -1, true, true};
}

// `count` holders from `first` on, each a message of `bytes` that fits.
QList<Take> many(int first, int count, qint64 bytes, bool session = true)
{
    QList<Take> takes;
    for (int i = 0; i < count; ++i)
        takes.append(take(first + i, bytes, true, session));
    return takes;
}

// The same, of connections that have not logged in.
QList<Take> strangers(int first, int count, qint64 bytes)
{
    return many(first, count, bytes, false);
}

} // namespace

// Lets QList<Take> be a column type for addColumn and QFETCH. It has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Take)

class tst_uploadbudget : public QObject
{
    Q_OBJECT
private slots:
    void charges_data();
    void charges();
    void chargeGoesWithItsHolder();
};

void tst_uploadbudget::charges_data()
{
    // held counts the sessions' bytes, reserveHeld the part of them lying in the reserve;
    // strangerHeld is a separate sum, not contained in held.
    QTest::addColumn<QList<Take>>("takes");
    QTest::addColumn<qint64>("held");
    QTest::addColumn<qint64>("reserveHeld");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<qint64>("strangerHeld");

    const qint64 fourteen = 14 * fullDatagram;
    // The inner parentheses keep these << appending to the list; without them the extra Take would
    // be streamed as the row's next column.
    QTest::newRow("fourteen full datagram messages fit, the fifteenth is refused")
        << (many(0, 14, fullDatagram) << take(14, fullDatagram, false)) << fourteen << qint64(0)
        << 1 << qint64(0);
    // Holder 14 is used again after its refusal: the refused charge stays usable, and its 3000
    // bytes are counted in the reserve.
    QTest::newRow("a small request beside them fits")
        << (many(0, 14, fullDatagram) << take(14, fullDatagram, false) << take(14, 3000, true))
        << fourteen + 3000 << qint64(3000) << 1 << qint64(0);
    QTest::newRow("every session's small request beside them fits (510 of 64 KiB)")
        << (many(0, 14, fullDatagram) << many(14, 510, UploadBudget::smallBytes))
        << fourteen + 510 * UploadBudget::smallBytes << 510 * UploadBudget::smallBytes << 0
        << qint64(0);
    // 3 * 64 + 32 = 224 MiB fills what is open to large messages. The session's 1000 bytes go to
    // the reserve, the stranger's 1000 to their own sum, and one byte above smallBytes bars a
    // message from the reserve.
    QTest::newRow("the rest full of frames: a session's small frame fits, a stranger's too")
        << (many(0, 3, 64 * MiB) << take(3, 32 * MiB, true) << take(4, 1000, true, false)
                                 << take(5, 1000, true)
                                 << take(6, UploadBudget::smallBytes + 1, false))
        << 224 * MiB + 1000 << qint64(1000) << 1 << qint64(1000);
    // The last 1000 bytes raise held but not reserveHeld: with the reserve full, a small message
    // is charged to the general room.
    QTest::newRow("a small request takes the rest once the reserve is full")
        << (many(0, 512, UploadBudget::smallBytes) << take(512, 1000, true))
        << 512 * UploadBudget::smallBytes + 1000 << 512 * UploadBudget::smallBytes << 0
        << qint64(0);
    QTest::newRow("a charge given back makes room")
        << (many(0, 14, fullDatagram)
            << take(14, fullDatagram, false) << giveBack(3) << take(14, fullDatagram, true))
        << fourteen << qint64(0) << 1 << qint64(0);
    QTest::newRow("a holder's new message replaces its old one")
        << QList<Take>{take(0, 64 * MiB, true), take(0, 1000, true)} << qint64(1000) << qint64(1000)
        << 0 << qint64(0);
    // 192 + 30 = 222 MiB are held before the last step. Even with the 30 given back, 192 + 40 =
    // 232 is above 224, so it is refused and 192 remain.
    QTest::newRow("a new message that does not fit gives the old one back too")
        << (many(0, 3, 64 * MiB) << take(3, 30 * MiB, true) << take(3, 40 * MiB, false))
        << 192 * MiB << qint64(0) << 1 << qint64(0);
    QTest::newRow("the largest frame fits alone")
        << QList<Take>{take(0, 64 * MiB, true)} << 64 * MiB << qint64(0) << 0 << qint64(0);
    QTest::newRow("a message of nothing holds nothing")
        << QList<Take>{take(0, 0, true)} << qint64(0) << qint64(0) << 0 << qint64(0);
    // The strangers' room: their own, never the sessions'.
    const qint64 strangerLarge = UploadBudget::strangerLargeBytes;
    const qint64 loginMax = UploadBudget::strangerMessageBytes;
    const qint64 everyLogin = UploadBudget::strangerSmallBytes;
    // Eight of the longest logins fill the large room and 256 small ones the small room, so the
    // ninth large one and a further 1000 bytes are the two refusals. The sessions then still get
    // their whole 224 MiB and the reserve.
    QTest::newRow("strangers fill their room: a session's largest frames still fit")
        << (strangers(0, 8, loginMax)
            << take(8, loginMax, false, false) << strangers(9, 256, UploadBudget::smallBytes)
            << take(265, 1000, false, false) << many(266, 3, 64 * MiB) << take(269, 32 * MiB, true)
            << take(270, 1000, true))
        << 224 * MiB + 1000 << qint64(1000) << 2 << strangerLarge + everyLogin;
    QTest::newRow("strangers' large logins full: every waiting connection's small one fits")
        << (strangers(0, 8, loginMax) << strangers(8, 256, 1000)) << qint64(0) << qint64(0) << 0
        << strangerLarge + 256 * 1000;
    // The 257th small login no longer fits the small room and is charged to the large one, hence
    // 1000 above everyLogin.
    QTest::newRow("strangers' small room full: a small login takes the rest of theirs")
        << (strangers(0, 256, UploadBudget::smallBytes) << take(256, 1000, true, false))
        << qint64(0) << qint64(0) << 0 << everyLogin + 1000;
    // The bound is inclusive, and the refusal comes while nothing else is held, so it is the size
    // alone that decides.
    QTest::newRow("a stranger's message above the longest login is refused")
        << QList<Take>{take(0, loginMax + 1, false, false), take(1, loginMax, true, false)}
        << qint64(0) << qint64(0) << 1 << loginMax;
    QTest::newRow("the sessions' rest full: a stranger's login fits")
        << (many(0, 3, 64 * MiB) << take(3, 32 * MiB, true)
                                 << take(4, UploadBudget::smallBytes + 1, false)
                                 << take(5, loginMax, true, false))
        << 224 * MiB << qint64(0) << 1 << loginMax;
    // One session's share.
    QTest::newRow("a session's message above its share is refused")
        << QList<Take>{take(0, UploadBudget::sessionShareBytes + 1, false)} << qint64(0)
        << qint64(0) << 1 << qint64(0);
    // The expected 224 MiB leave 224 - 64 - 32 = 128 for the two shares, 64 MiB each.
    QTest::newRow("two sessions at their share leave room for the largest frame")
        << (many(0, 2, UploadBudget::sessionShareBytes)
            << take(2, 64 * MiB, true) << take(3, 32 * MiB, true))
        << 224 * MiB << qint64(0) << 0 << qint64(0);
}

void tst_uploadbudget::charges()
{
    QFETCH(QList<Take>, takes);
    QFETCH(qint64, held);
    QFETCH(qint64, reserveHeld);
    QFETCH(int, refusals);
    QFETCH(qint64, strangerHeld);
    // Declared before the charges, so that they are destroyed first, also when a failed check
    // returns early.
    UploadBudget budget;
    std::vector<std::unique_ptr<UploadBudget::Charge>> charges;
    for (const Take &t : qAsConst(takes)) {
        // Holder numbers may skip ahead; the gap is filled with empty charges. Each lives on the
        // heap, so its address stays the same while the vector grows.
        while (int(charges.size()) <= t.holder)
            charges.push_back(std::make_unique<UploadBudget::Charge>());
        UploadBudget::Charge &charge = *charges[size_t(t.holder)];
        if (t.bytes < 0) {
            charge.release();
            QVERIFY(!charge.held());
            continue;
        }
        const auto sender =
            t.session ? UploadBudget::Sender::Session : UploadBudget::Sender::Stranger;
        QCOMPARE(budget.take(charge, t.bytes, sender), t.fits);
        // A refused take leaves the charge at 0 even if it held bytes before, as in the row of 30
        // then 40 MiB.
        QCOMPARE(charge.bytes(), t.fits ? t.bytes : 0);
        // Checked after each take, not just at the end, so a limit passed for a moment is noticed
        // too.
        QVERIFY(budget.heldBytes() <= UploadBudget::limitBytes);
        QVERIFY(budget.strangerHeld() <= UploadBudget::strangerLimitBytes);
    }
    QCOMPARE(budget.heldBytes(), held);
    QCOMPARE(budget.reserveHeld(), reserveHeld);
    QCOMPARE(int(budget.refusals()), refusals);
    QCOMPARE(budget.strangerHeld(), strangerHeld);
    // The budget's two sums must agree with what the charges themselves say they hold.
    qint64 sum = 0;
    for (const auto &charge : charges)
        sum += charge->bytes();
    QCOMPARE(sum, held + strangerHeld);
    // No release() here: destroying the charges has to give back their bytes, the reserve's part
    // included.
    charges.clear();
    QCOMPARE(budget.heldBytes(), qint64(0));
    QCOMPARE(budget.strangerHeld(), qint64(0));
    QCOMPARE(budget.reserveHeld(), qint64(0));
}

void tst_uploadbudget::chargeGoesWithItsHolder()
{
    // A holder may outlive the budget (records deleted after their server's members).
    auto charge = std::make_unique<UploadBudget::Charge>();
    {
        UploadBudget budget;
        {
            // Destroyed at the inner brace while the budget lives: its 5000 bytes go, the
            // stranger's 7000 stay.
            UploadBudget::Charge scoped;
            QVERIFY(budget.take(scoped, 5000, UploadBudget::Sender::Session));
            QVERIFY(budget.take(*charge, 7000, UploadBudget::Sender::Stranger));
            QCOMPARE(budget.heldBytes(), qint64(5000));
            QCOMPARE(budget.strangerHeld(), qint64(7000));
        }
        QCOMPARE(budget.heldBytes(), qint64(0));
        QCOMPARE(budget.strangerHeld(), qint64(7000));
    }
    // The budget is gone by now, yet the charge still tells its own size.
    QCOMPARE(charge->bytes(), qint64(7000));
    // The destructor runs with no budget left to give the bytes back to. No check follows: the
    // test passes by getting through this line.
    charge.reset();
}

QTEST_GUILESS_MAIN(tst_uploadbudget)
#include "tst_uploadbudget.moc"
