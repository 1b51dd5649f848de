#pragma once

// What the hub's own clients read from the environment, read the same way here: HF_ENDPOINT,
// HF_HUB_OFFLINE, HF_HUB_DOWNLOAD_TIMEOUT and HF_TOKEN. The proxy variables and the system's
// certificate store are libcurl's own defaults and need nothing here.

#include <string>

namespace ostrel::platform::models {

struct HubEnvironment {
    std::string endpoint = "https://huggingface.co";  // without a trailing '/'
    bool offline = false;
    // How long a connection may take to open, or a transfer may go without a byte, in seconds.
    long timeoutSeconds = 10;
    // Sent as a bearer token to the hub only; empty when there is none.
    std::string token;

    static HubEnvironment fromEnvironment();
};

}  // namespace ostrel::platform::models
