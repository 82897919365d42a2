/*
 * Runs an owning list, an owning pointer and a copyable QObject base through copying, assignment,
 * moving and clearing. Part counts its live instances in a static counter, which QtTest compares
 * with zero through init and cleanup around each test, so a leaked or twice deleted part is
 * reported by the test that caused it. Part is cloned by its copy constructor and Setting by its
 * static clone, so both ways of copying an element are covered.
 */
#include "model/owned.h"

#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// A part copied by its copy constructor; counts the live instances.
struct Part
{
    explicit Part(int value)
        : value(value)
    {
        ++live;
    }
    // The implicit copy constructor would not raise the counter while the destructor still lowers
    // it, so the count would drop below zero.
    Part(const Part &other)
        : value(other.value)
    {
        ++live;
    }
    ~Part() { --live; }

    int value;
    static int live;
};
int Part::live = 0;

// A family copied through its static clone, which refuses the parts of kind 0.
struct Setting
{
    explicit Setting(int kind, int id)
        : kind(kind)
        , id(id)
    {}
    virtual ~Setting() = default;

    // A null result means that this setting has no copy, so callers must expect one. The argument
    // itself must not be null, since its kind is read first.
    static Setting *clone(const Setting *setting)
    {
        return setting->kind == 0 ? nullptr : new Setting(*setting);
    }

    int kind;
    int id;
};

QList<int> values(const OwnedList<Part> &list)
{
    QList<int> out;
    for (const Part *part : list)
        out << part->value;
    return out;
}

} // namespace

// The owning list and pointer behind the model's and the forms' parts, and the copyable QObject
// base.
class tst_owned : public QObject
{
    Q_OBJECT

private slots:
    void init() { QCOMPARE(Part::live, 0); }
    void cleanup() { QCOMPARE(Part::live, 0); }

    void copyHoldsCopies()
    {
        OwnedList<Part> list;
        list << new Part(1) << new Part(2) << new Part(3);
        {
            // The inner scope destroys the copy before the count is taken again, which brings it
            // from 6 back to 3.
            const OwnedList<Part> copy(list);
            QCOMPARE(values(copy), QList<int>({1, 2, 3}));
            QCOMPARE(Part::live, 6);
            for (int i = 0; i < list.size(); ++i)
                QVERIFY(copy.at(i) != list.at(i));
        }
        QCOMPARE(Part::live, 3);

        OwnedList<Part> target;
        target << new Part(9) << new Part(8);
        target = list;
        QCOMPARE(values(target), QList<int>({1, 2, 3}));
        // Three parts in list and three clones in target; had the old parts 9 and 8 been kept,
        // this would be 8.
        QCOMPARE(Part::live, 6);

        Part *const first = target.first();
        auto &alias = target;
        // The alias makes this a self-assignment. The unchanged address of the first part shows
        // that the parts were neither deleted nor cloned anew.
        target = alias;
        QCOMPARE(target.first(), first);
        QCOMPARE(values(target), QList<int>({1, 2, 3}));

        // A move hands over the parts themselves: the address stays the same and the count stays
        // 6, where a copy would make it 9.
        OwnedList<Part> moved(std::move(target));
        QCOMPARE(moved.first(), first);
        QCOMPARE(Part::live, 6);
    }

    void copyLeavesOutWhatCloneRefuses()
    {
        OwnedList<Setting> list;
        list << new Setting(1, 10) << new Setting(0, 11) << new Setting(2, 12) << nullptr;
        const OwnedList<Setting> copy = list;
        // The kind 0 setting and the null entry are both left out and the gap closes, so id 12
        // moves from index 2 to index 1.
        QCOMPARE(copy.size(), 2);
        QCOMPARE(copy.at(0)->id, 10);
        QCOMPARE(copy.at(1)->id, 12);
    }

    void readAndInsert()
    {
        OwnedList<Part> list;
        QVERIFY(list.isEmpty());
        QCOMPARE(list.value(0), nullptr);
        // The list grows as 2, then 0 2, then 0 2 3, then 0 1 2 3; inserting at index 2 of a
        // two-part list appends.
        list.insert(0, std::make_unique<Part>(2));
        list.insert(0, std::make_unique<Part>(0));
        list.insert(2, std::make_unique<Part>(3));
        list.insert(1, std::make_unique<Part>(1));
        QCOMPARE(values(list), QList<int>({0, 1, 2, 3}));
        QCOMPARE(list.count(), 4);
        QCOMPARE(list.first()->value, 0);
        QCOMPARE(list.last()->value, 3);
        QCOMPARE(list.value(3), list.at(3));
        // With four parts the valid indexes are 0 to 3; value answers null on either side of them.
        QCOMPARE(list.value(4), nullptr);
        QCOMPARE(list.value(-1), nullptr);
        QVERIFY(
            std::any_of(list.cbegin(), list.cend(), [](const Part *p) { return p->value == 2; }));
        list.clear();
        QVERIFY(list.isEmpty());
    }

    void ownedPointer()
    {
        OwnedPtr<Part> one;
        QVERIFY(!one);
        auto *part = new Part(5);
        one.reset(part);
        one.reset(part); // the same part again stays owned once
        QCOMPARE(one.get(), part);
        QCOMPARE(Part::live, 1);

        OwnedPtr<Part> copy = one;
        QVERIFY(copy.get() != part);
        QCOMPARE(copy->value, 5);
        QCOMPARE(Part::live, 2);
        // Assigning an empty pointer deletes the cloned part, so the reset below brings the count
        // from 1 to 0.
        copy = OwnedPtr<Part>();
        QVERIFY(!copy);
        one.reset();
        QCOMPARE(Part::live, 0);

        OwnedPtr<Setting> refused;
        refused.reset(new Setting(0, 1));
        // Copying goes through clone, which refuses kind 0, so the copy of a filled pointer is
        // empty.
        const OwnedPtr<Setting> none = refused;
        QVERIFY(!none);
    }

    void copyableObject()
    {
        // Declared first and so destroyed last: the children on the stack have left it by then,
        // and it does not try to delete them.
        QObject owner;
        CopyableObject original(&owner);
        original.setObjectName(QStringLiteral("original"));
        const CopyableObject copy(original);
        QCOMPARE(copy.parent(), nullptr);
        QVERIFY(copy.objectName().isEmpty());

        CopyableObject assigned(&owner);
        assigned = copy;
        QCOMPARE(assigned.parent(), &owner);
        // Only original and assigned are children; the copy took no parent, and assigning from it
        // left the target's parent alone.
        QCOMPARE(owner.children().size(), 2);
    }
};

QTEST_APPLESS_MAIN(tst_owned)
#include "tst_owned.moc"
