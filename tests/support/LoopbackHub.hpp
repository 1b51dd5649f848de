#pragma once

// The loopback stand-in for the hub (loopback_hub.py beside this file), serving one small model
// the tests make, with faults set per test.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "support/ScratchFolder.hpp"

namespace ostrel::testing {

// A repository of a few files, the largest big enough that a transfer takes many reads; or the
// files of a model folder on disk.
struct TestRepository {
    std::string name = "tester/whisper-mini";
    std::map<std::string, std::string> files;
    std::string folder;  // served instead of files when set

    static TestRepository make(std::size_t modelBytes = 3 << 20);
    static TestRepository of(std::string name, std::string folder);
};

class LoopbackHub {
public:
    struct Options {
        bool redirectToStorage = false;
        std::string commit = "0123456789abcdef0123456789abcdef01234567";
        // Speak HTTPS with a certificate of its own for 127.0.0.1 and localhost, in certificate().
        bool tls = false;
    };
    LoopbackHub(const TestRepository& repository, Options options);
    ~LoopbackHub();
    LoopbackHub(const LoopbackHub&) = delete;
    LoopbackHub& operator=(const LoopbackHub&) = delete;

    std::string endpoint() const { return (options_.tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
    // The certificate a TLS hub presents, to be trusted or not.
    std::string certificate() const { return folder_.path("hub.crt"); }
    const std::string& commit() const { return options_.commit; }
    // Replaces the faults; they hold from the next request on.
    void setFaults(const nlohmann::json& faults);
    // Every request so far, oldest first.
    std::vector<nlohmann::json> requests() const;
    // The GET requests that were sent bytes of one file, by the hub or its storage.
    std::vector<nlohmann::json> fileRequests(const std::string& file) const;

private:
    ScratchFolder folder_;
    Options options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ostrel::testing
