#pragma once

// MD5 message digest (RFC 1321) over data given in pieces, from a C file or from a stream.
// Used for challenge-response authentication, not for security. Computed by OpenSSL; misuse
// (feeding or finalizing a finished digest, reading an unfinished one) writes one line to the
// standard error stream and changes nothing.

#include <QByteArray>

#include <cstdio>
#include <fstream>
#include <istream>

struct evp_md_ctx_st;

class MD5
{
public:
    MD5();
    // These read the whole source and finalize; the digest is complete on return.
    explicit MD5(FILE *file); // takes the file: it is closed when read
    explicit MD5(std::istream &stream);
    explicit MD5(std::ifstream &stream);
    MD5(const MD5 &other);
    MD5 &operator=(const MD5 &other);
    ~MD5();

    void update(const unsigned char *input, unsigned int length);
    void update(FILE *file); // reads to the end in 1024-byte chunks, then closes the file
    void update(std::istream &stream);
    void update(std::ifstream &stream);
    void finalize();

    // The 16 digest bytes; empty (with a message) before finalize().
    QByteArray raw_digest() const;
    // 32 lower-case hex digits; empty (with a message) before finalize().
    QByteArray hex_digest() const;

    bool isFinalized() const { return finalized; }

private:
    void init();

    evp_md_ctx_st *ctx = nullptr;
    unsigned char digest[16] = {};
    bool finalized = false;
};
