/*
 * Runs an OpenSSL digest context through start, feed and finish, and hands out the result as bytes
 * or hex. The constructors that take a source go through the whole sequence at once, while the
 * default one leaves feeding and finalizing to the caller. The finalized flag gates the sequence:
 * update and finalize refuse once it is set, and the digest getters return empty arrays until
 * then.
 */
#include "core/md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iostream>
#include <iterator>

namespace {

void complain(const char *first, const char *second = "")
{
    std::cerr << first << second << std::endl;
}

} // namespace

MD5::MD5()
{
    init();
}

MD5::MD5(FILE *file)
{
    init();
    update(file);
    finalize();
}

MD5::MD5(std::istream &stream)
{
    init();
    update(stream);
    finalize();
}

MD5::MD5(std::ifstream &stream)
{
    init();
    update(stream);
    finalize();
}

// Copies the running context as well as the bytes, so an unfinished digest can be continued
// separately in each object.
MD5::MD5(const MD5 &other)
    : finalized(other.finalized)
{
    ctx = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(ctx, other.ctx);
    std::copy(std::begin(other.digest), std::end(other.digest), std::begin(digest));
}

MD5 &MD5::operator=(const MD5 &other)
{
    if (this != &other) {
        EVP_MD_CTX_copy_ex(ctx, other.ctx);
        std::copy(std::begin(other.digest), std::end(other.digest), std::begin(digest));
        finalized = other.finalized;
    }
    return *this;
}

MD5::~MD5()
{
    EVP_MD_CTX_free(ctx);
}

void MD5::init()
{
    if (!ctx)
        ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::fill(std::begin(digest), std::end(digest), 0);
    finalized = false;
}

void MD5::update(const unsigned char *input, unsigned int length)
{
    if (finalized) {
        complain("MD5::update:  Can't update a finalized digest!");
        return;
    }
    if (length)
        EVP_DigestUpdate(ctx, input, length);
}

void MD5::update(FILE *file)
{
    if (!file)
        return;
    unsigned char buffer[1024];
    size_t len;
    // Each chunk is hashed with the length really read: 2500 bytes arrive as 1024, 1024 and 452.
    while ((len = fread(buffer, 1, sizeof buffer, file)) > 0)
        update(buffer, unsigned(len));
    fclose(file);
}

void MD5::update(std::istream &stream)
{
    char buffer[1024];
    while (stream.good()) {
        stream.read(buffer, sizeof buffer);
        // The last read usually comes up short, so gcount tells how much of the buffer is new; a
        // count of 0 is skipped in update.
        update(reinterpret_cast<unsigned char *>(buffer), unsigned(stream.gcount()));
    }
}

void MD5::update(std::ifstream &stream)
{
    // The cast picks the istream overload; without it this method would call itself without end.
    update(static_cast<std::istream &>(stream));
}

void MD5::finalize()
{
    if (finalized) {
        complain("MD5::finalize:  Already finalized this digest!");
        return;
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    finalized = true;
}

QByteArray MD5::raw_digest() const
{
    if (!finalized) {
        complain("MD5::raw_digest:  Can't get digest if you haven't ", "finalized the digest!");
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char *>(digest), 16);
}

QByteArray MD5::hex_digest() const
{
    if (!finalized) {
        complain("MD5::hex_digest:  Can't get digest if you haven't ", "finalized the digest!");
        return QByteArray();
    }
    return raw_digest().toHex();
}
