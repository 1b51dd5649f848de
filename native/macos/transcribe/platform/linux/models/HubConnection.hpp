#pragma once

// Requests to the hub over libcurl: the API's documents, a file's announced size and digest, and
// a file's bytes from an offset on. Every request opens within the environment's timeout and is
// dropped when no byte arrives for as long; the token goes to the hub's own host only (libcurl
// drops it on a redirect elsewhere, such as a storage host). Nothing is printed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/models/HubEnvironment.hpp"

namespace ostrel::platform::models {

struct AnnouncedFile {
    std::uint64_t size = 0;
    std::string etag;  // without quotes: a SHA-256 for a large file, a git blob SHA-1 for a small one
};

// Where a file's bytes go. restart: the server sent the whole file where a range was asked for,
// so what is kept must be dropped first. write: false stops the transfer.
struct TransferSink {
    std::function<void()> restart;
    std::function<bool(const char* data, std::size_t size)> write;
};

enum class TransferEnd {
    complete,     // the server sent everything it meant to
    interrupted,  // the connection broke, stalled or timed out; what arrived was written
    refused,      // an HTTP error, a range the server would not give, or the sink said stop
};

class HubConnection {
public:
    explicit HubConnection(HubEnvironment environment);
    ~HubConnection();
    HubConnection(const HubConnection&) = delete;
    HubConnection& operator=(const HubConnection&) = delete;

    // The body of a GET, or none on any failure or when it is longer than limit.
    std::optional<std::string> document(const std::string& url, std::size_t limit) const;
    // What the hub announces for a file: the X-Linked-* headers of a redirect to storage, else the
    // response's own. Redirects within the hub (a renamed repository) are followed.
    std::optional<AnnouncedFile> announced(const std::string& url) const;
    // Fetches the file from byte offset on, following redirects.
    TransferEnd fetch(const std::string& url, std::uint64_t offset, const TransferSink& sink) const;

private:
    struct Shared;
    HubEnvironment environment_;
    // Connections, TLS sessions and names looked up, kept across requests: one model is a few
    // dozen requests to the same two hosts. Used from one thread at a time.
    std::unique_ptr<Shared> shared_;
};

}  // namespace ostrel::platform::models
