#pragma once

// What the hub's own clients read from the environment, read the same way here: HF_ENDPOINT,
// HF_HUB_OFFLINE, HF_HUB_DOWNLOAD_TIMEOUT and HF_TOKEN. The proxy variables are libcurl's own; the
// system's certificate store is libcurl's default unless SSL_CERT_FILE or SSL_CERT_DIR, which
// OpenSSL programs read, name another (a company's own authority, say).

#include <string>

namespace ostrel::platform::models {

struct HubEnvironment {
    std::string endpoint = "https://huggingface.co";  // without a trailing '/'
    bool offline = false;
    // How long a connection may take to open, or a transfer may go without a byte, in seconds.
    long timeoutSeconds = 10;
    // Sent as a bearer token to the hub only; empty when there is none.
    std::string token;
    // Absolute paths of a certificate bundle and a folder of hashed certificates; empty for the default.
    std::string certificateFile;
    std::string certificateFolder;

    static HubEnvironment fromEnvironment();
};

}  // namespace ostrel::platform::models
