#pragma once

// Standard error of this process written into a temporary file for the life of the object (or
// until take()), so that a test reads what the program told there. Header-only.

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

class StderrCapture
{
public:
    StderrCapture()
    {
        if (!file.open())
            return;
        std::fflush(stderr);
        saved = ::dup(2);
        if (saved >= 0 && ::dup2(file.handle(), 2) < 0) {
            ::close(saved);
            saved = -1;
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Whether standard error goes to the file.
    bool capturing() const { return saved >= 0; }

    // Everything written to standard error since the start; standard error is given back.
    QByteArray take()
    {
        restore();
        file.seek(0);
        return file.readAll();
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }

    QTemporaryFile file;
    int saved = -1;
};
