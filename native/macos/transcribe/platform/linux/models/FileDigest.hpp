#pragma once

// The digests the hub announces for a file, computed while its bytes arrive: SHA-256 for every
// file (what large files are named by), and for small files kept in git the blob's SHA-1, which
// covers a "blob <size>" header before the content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::platform::models {

enum class DigestKind { sha256, gitBlobSha1 };

class FileDigest {
public:
    // size: the whole file's, which the git blob header states up front.
    FileDigest(DigestKind kind, std::uint64_t size);
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // Starts again with no bytes seen.
    void reset();
    void add(const void* data, std::size_t size);
    // Lower-case hex of the announced kind, and the SHA-256 of the content for the record beside
    // the model. Both end the digest; call reset before adding again.
    struct Result {
        std::string announced;
        std::string sha256;
    };
    Result finish();

private:
    struct Contexts;
    DigestKind kind_;
    std::uint64_t size_;
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace ostrel::platform::models
