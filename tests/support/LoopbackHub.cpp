/*
 * Runs a Python server as a child process that serves a test repository on the loopback address.
 * The constructor lays the files out in a scratch folder, writes an empty set of faults, makes a
 * certificate if asked, then forks and waits for the child to print its port. From then on the two
 * sides meet in two files of that folder: one carries faults to the server, the other brings back
 * its request log. The destructor kills and reaps the child.
 */
#include "support/LoopbackHub.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/Files.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {

TestRepository TestRepository::make(std::size_t modelBytes)
{
    TestRepository repository;
    // The fixed seed gives the same weights on every run.
    std::mt19937 random(7);
    std::string weights(modelBytes, '\0');
    for (char& byte : weights) byte = char(random());
    repository.files = {
        {"config.json", R"({"d_model":8,"encoder_layers":1})"},
        {"generation_config.json", R"({"lang_to_id":{"<|en|>":50259}})"},
        {"vocab.json", R"({"a":0,"b":1})"},
        {"merges.txt", "#version: 0.2\na b\n"},
        {"model.safetensors", weights},
        {"README.md", "not part of the model\n"},
    };
    return repository;
}

// Leaves files empty; the constructor links the folder's contents instead of copying them.
TestRepository TestRepository::of(std::string name, std::string folder)
{
    TestRepository repository;
    repository.name = std::move(name);
    repository.folder = std::move(folder);
    return repository;
}

LoopbackHub::LoopbackHub(const TestRepository& repository, Options options) : options_(std::move(options))
{
    const std::string root = folder_.path("root");
    // The name may contain a slash, as in "tester/whisper-mini", so more than one level may have
    // to be made.
    std::filesystem::create_directories(root + "/" + repository.name);
    for (const auto& [name, bytes] : repository.files) writeFile(root + "/" + repository.name + "/" + name, bytes);
    if (!repository.folder.empty()) {
        // Only regular files directly in the folder are linked. The folder should be an absolute
        // path, since a relative link target is resolved from where the link lies.
        for (const auto& entry : std::filesystem::directory_iterator(repository.folder)) {
            if (entry.is_regular_file()) {
                std::filesystem::create_symlink(entry.path(), root + "/" + repository.name + "/" + entry.path().filename().string());
            }
        }
    }
    setFaults(nlohmann::json::object());
    if (options_.tls &&
        !runQuietly("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                    "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + folder_.path("hub.key") + " -out " + certificate())) {
        throw std::runtime_error("no certificate for the loopback hub");
    }
    int port[2];
    if (pipe(port) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        // The child's standard output becomes the pipe on which the parent waits for the port.
        dup2(port[1], 1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        close(port[0]);
        close(port[1]);
        const std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/support/loopback_hub.py";
        const std::string faults = folder_.path("faults.json");
        const std::string log = folder_.path("requests.log");
        std::vector<const char*> arguments{"/usr/bin/python3", script.c_str(),      "--root", root.c_str(),
                                           "--commit",         options_.commit.c_str(), "--faults", faults.c_str(),
                                           "--log",            log.c_str()};
        // Declared outside the branch because the argument list holds only pointers, which must
        // stay valid until execv.
        const std::string key = folder_.path("hub.key");
        const std::string crt = certificate();
        if (options_.redirectToStorage) arguments.push_back("--redirect");
        if (options_.tls) {
            arguments.push_back("--tls");
            arguments.push_back(crt.c_str());
            arguments.push_back(key.c_str());
        }
        arguments.push_back(nullptr);
        execv(arguments[0], const_cast<char* const*>(arguments.data()));
        // Reached only when execv fails; the pipe then closes without a port and the parent
        // throws.
        _exit(127);
    }
    // Without this the read below would never see the end of the pipe if the child died early.
    close(port[1]);
    // Collects up to the line feed: "41873\n" becomes port 41873.
    std::string digits;
    char c;
    while (read(port[0], &c, 1) == 1 && c != '\n') digits += c;
    close(port[0]);
    if (digits.empty()) throw std::runtime_error("the loopback hub did not start");
    port_ = std::stoi(digits);
}

LoopbackHub::~LoopbackHub()
{
    // The check matters: kill with -1 would signal every process it is allowed to reach.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void LoopbackHub::setFaults(const nlohmann::json& faults)
{
    const std::string path = folder_.path("faults.json");
    // Written beside the real file and renamed over it, so a reader finds either the old faults or
    // the new ones, never half a file.
    writeFile(path + ".new", faults.dump());
    std::filesystem::rename(path + ".new", path);
}

std::vector<nlohmann::json> LoopbackHub::requests() const
{
    std::vector<nlohmann::json> entries;
    for (const std::string& line : linesOf(folder_.path("requests.log"))) entries.push_back(nlohmann::json::parse(line));
    return entries;
}

std::vector<nlohmann::json> LoopbackHub::fileRequests(const std::string& file) const
{
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& entry : requests()) {
        const std::string path = entry["path"];
        // Accepts a whole or partial response and matches the last path component: "vocab.json"
        // matches "/a/vocab.json", where the comparison starts at 13 - 10 - 1 = 2, but not
        // "/a/myvocab.json". The size check keeps that subtraction from wrapping around.
        if (entry["method"] == "GET" && (entry["status"] == 200 || entry["status"] == 206) && path.size() > file.size() &&
            path.compare(path.size() - file.size() - 1, std::string::npos, "/" + file) == 0) {
            found.push_back(entry);
        }
    }
    return found;
}

}  // namespace ostrel::testing
