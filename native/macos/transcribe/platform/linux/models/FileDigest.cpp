/*
 * Feeds the same bytes to one or two OpenSSL contexts, so a file needs only one pass whatever
 * digest it is announced by. Construction already resets, so bytes can be added at once; finish
 * closes the contexts, and a retry must begin with reset.
 */
#include "platform/linux/models/FileDigest.hpp"

#include <openssl/evp.h>

namespace ostrel::platform::models {
namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

std::string hexOf(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int index = 0; index < length; ++index) {
        // High half first: byte 0xAF appends 'a' (10), then 'f' (15).
        hex += digits[digest[index] >> 4];
        hex += digits[digest[index] & 15];
    }
    return hex;
}

}  // namespace

struct FileDigest::Contexts {
    Context sha256{EVP_MD_CTX_new()};
    Context sha1{EVP_MD_CTX_new()};
};

FileDigest::FileDigest(DigestKind kind, std::uint64_t size)
    : kind_(kind), size_(size), contexts_(std::make_unique<Contexts>())
{
    reset();
}

FileDigest::~FileDigest() = default;

void FileDigest::reset()
{
    EVP_DigestInit_ex(contexts_->sha256.get(), EVP_sha256(), nullptr);
    if (kind_ == DigestKind::gitBlobSha1) {
        EVP_DigestInit_ex(contexts_->sha1.get(), EVP_sha1(), nullptr);
        const std::string header = "blob " + std::to_string(size_);
        // The + 1 takes in the string's terminating zero, which git puts between header and
        // content: a size of 5 hashes the seven bytes "blob 5" and NUL.
        EVP_DigestUpdate(contexts_->sha1.get(), header.c_str(), header.size() + 1);
    }
}

void FileDigest::add(const void* data, std::size_t size)
{
    EVP_DigestUpdate(contexts_->sha256.get(), data, size);
    if (kind_ == DigestKind::gitBlobSha1) EVP_DigestUpdate(contexts_->sha1.get(), data, size);
}

FileDigest::Result FileDigest::finish()
{
    Result result;
    result.sha256 = hexOf(contexts_->sha256.get());
    result.announced = kind_ == DigestKind::gitBlobSha1 ? hexOf(contexts_->sha1.get()) : result.sha256;
    return result;
}

}  // namespace ostrel::platform::models
