#pragma once

// A piece of SQL built from a client's request text: the text with one positional marker "?"
// for every value, the values to bind in the order of their markers, and a rejected flag.
//
// Builders write into the text only names taken from the loaded model and integers they parsed
// themselves; everything else the client sent travels in `values`. A rejected fragment named
// something the model does not hold or broke a rule of its builder: its text and values mean
// nothing and the caller runs no statement with it.

#include <QString>
#include <QVariantList>

class QSqlQuery;

struct SqlFragment
{
    QString text;
    QVariantList values;
    bool rejected = false;

    static SqlFragment rejection();
    // " WHERE " and the conditions' text when that text is not empty, with their values;
    // the conditions themselves when they are empty or rejected.
    static SqlFragment whereTail(const SqlFragment &conditions);

    bool isEmpty() const { return text.isEmpty(); }
    // Appends another fragment's text and values; a rejected part rejects the whole.
    void append(const SqlFragment &other);
    // Binds the values, in order, to a query prepared with a statement ending in this text.
    void bindTo(QSqlQuery &query) const;
};
