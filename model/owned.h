#pragma once

// Ownership and copying of the parts of the structure model and of the forms. Objects own their
// fields, forms own their settings, columns and entries, and all of them are copied as values:
// a copy holds copies of the parts. The pieces here carry that, so that no class writes its own
// copy constructor, assignment or destructor:
//
// - CopyableObject: the QObject base of those classes. QObject itself cannot be copied; a copy
//   of a CopyableObject is a new QObject without parent, name or connections, and assigning one
//   leaves the QObject part alone. The compiler's copy of a class above it then copies exactly
//   the class's own members.
// - Owned::cloneOf: the one way a part is copied. A family with a static clone (fields and field
//   settings, whose class follows the type code t) is copied through it, and that may give null
//   for a part whose t names no class; any other part through its copy constructor.
// - OwnedList<T>: an ordered list that owns its entries. Reading it is like reading a QList of
//   pointers (at, value, first, size, range-for over T *); copying it copies every entry with
//   cloneOf, leaving out those that give null; destroying it destroys them.
// - OwnedPtr<T>: one owned part, or none, copied the same way.

#include <QObject>
#include <QtGlobal>

#include <iterator>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

class CopyableObject : public QObject
{
public:
    explicit CopyableObject(QObject *parent = nullptr)
        : QObject(parent)
    {}
    CopyableObject(const CopyableObject &)
        : QObject()
    {}
    CopyableObject &operator=(const CopyableObject &) { return *this; }
};

namespace Owned {

template<class T, class = void> struct HasClone : std::false_type
{
};
template<class T>
struct HasClone<T, std::void_t<decltype(T::clone(std::declval<const T *>()))>>
    : std::is_same<decltype(T::clone(std::declval<const T *>())), T *>
{
};

// A copy of the part that the caller owns; null for null, and for a part its family's clone
// cannot copy. Without a clone, T must be the part's own class (a copy constructor would slice
// a derived part).
template<class T> std::unique_ptr<T> cloneOf(const T *part)
{
    if (!part)
        return nullptr;
    if constexpr (HasClone<T>::value) {
        return std::unique_ptr<T>(T::clone(part));
    } else {
        Q_ASSERT(typeid(*part) == typeid(T));
        return std::make_unique<T>(*part);
    }
}

} // namespace Owned

template<class T> class OwnedList
{
    using Store = std::vector<std::unique_ptr<T>>;

public:
    // Iterates over the entries as plain pointers; the list keeps owning them.
    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T *;
        using difference_type = std::ptrdiff_t;
        using pointer = T *const *;
        using reference = T *;

        const_iterator() = default;
        explicit const_iterator(typename Store::const_iterator it)
            : it_(it)
        {}
        T *operator*() const { return it_->get(); }
        const_iterator &operator++()
        {
            ++it_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++it_;
            return before;
        }
        bool operator==(const const_iterator &other) const { return it_ == other.it_; }
        bool operator!=(const const_iterator &other) const { return it_ != other.it_; }

    private:
        typename Store::const_iterator it_;
    };
    using iterator = const_iterator;

    OwnedList() = default;
    OwnedList(const OwnedList &other)
    {
        items_.reserve(other.items_.size());
        for (const auto &item : other.items_) {
            if (std::unique_ptr<T> copy = Owned::cloneOf(item.get()))
                items_.push_back(std::move(copy));
        }
    }
    OwnedList(OwnedList &&other) noexcept = default;
    // The copies are complete before the previous entries go.
    OwnedList &operator=(const OwnedList &other)
    {
        if (this != &other) {
            OwnedList copy(other);
            items_.swap(copy.items_);
        }
        return *this;
    }
    OwnedList &operator=(OwnedList &&other) noexcept = default;
    ~OwnedList() = default;

    int size() const { return int(items_.size()); }
    int count() const { return size(); }
    bool isEmpty() const { return items_.empty(); }

    T *at(int i) const
    {
        Q_ASSERT(i >= 0 && i < size());
        return items_[size_t(i)].get();
    }
    // Null for an index outside the list.
    T *value(int i) const { return i >= 0 && i < size() ? items_[size_t(i)].get() : nullptr; }
    T *first() const { return at(0); }
    T *last() const { return at(size() - 1); }

    const_iterator begin() const { return const_iterator(items_.cbegin()); }
    const_iterator end() const { return const_iterator(items_.cend()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    // The list takes ownership of the entry.
    void append(std::unique_ptr<T> entry) { items_.push_back(std::move(entry)); }
    void append(T *entry) { items_.emplace_back(entry); }
    OwnedList &operator<<(T *entry)
    {
        append(entry);
        return *this;
    }
    // Inserts before position i (0 to size()).
    void insert(int i, std::unique_ptr<T> entry)
    {
        Q_ASSERT(i >= 0 && i <= size());
        items_.insert(items_.begin() + i, std::move(entry));
    }
    void clear() { items_.clear(); }
    void reserve(int n) { items_.reserve(size_t(qMax(n, 0))); }

private:
    Store items_;
};

template<class T> class OwnedPtr
{
public:
    OwnedPtr() = default;
    OwnedPtr(const OwnedPtr &other)
        : part_(Owned::cloneOf(other.get()))
    {}
    OwnedPtr(OwnedPtr &&other) noexcept = default;
    OwnedPtr &operator=(const OwnedPtr &other)
    {
        if (this != &other)
            part_ = Owned::cloneOf(other.get());
        return *this;
    }
    OwnedPtr &operator=(OwnedPtr &&other) noexcept = default;
    ~OwnedPtr() = default;

    T *get() const { return part_.get(); }
    T *operator->() const { return part_.get(); }
    explicit operator bool() const { return part_ != nullptr; }
    // Takes ownership of the part and destroys the previous one (unless it is the same).
    void reset(T *part = nullptr)
    {
        if (part != part_.get())
            part_.reset(part);
    }

private:
    std::unique_ptr<T> part_;
};
