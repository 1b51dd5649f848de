/*
 * Runs each request on a libcurl handle of its own, set up by one constructor, while a share
 * object carries connections, TLS sessions and DNS results from one request to the next. Callbacks
 * collect the headers, watch for silence and take the body. They end a transfer by their return
 * value, which libcurl reports as an error, so a flag in the body's context tells a refusal from a
 * broken connection. Metadata requests follow redirects by hand to see each response's headers;
 * the others leave that to libcurl.
 */
#include "platform/linux/models/HubConnection.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::platform::models {
namespace {

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The headers of the last response seen; a redirect's response replaces the one before it.
struct ResponseHeaders {
    std::map<std::string, std::string> values;

    std::string operator[](const std::string& name) const
    {
        const auto found = values.find(name);
        return found == values.end() ? "" : found->second;
    }
};

// libcurl hands over one complete header line per call. Names are stored in lower case, since HTTP
// ignores their case, so lookups must use lower case too. Returning anything but the full length
// would fail the transfer, hence the same return for lines that are skipped.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& headers = *static_cast<ResponseHeaders*>(context);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        headers.values.clear();
        return size * count;
    }
    // The blank line that ends the headers has no colon and is passed over here.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    headers.values[name] = trimmed(line.substr(colon + 1));
    return size * count;
}

std::size_t onUnwantedBody(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

// How long the transfer has gone without a byte. libcurl's own low-speed limit averages over
// several seconds, so a stall after a burst would take several times the timeout to notice.
struct Silence {
    std::chrono::steady_clock::duration limit{};
    std::chrono::steady_clock::time_point lastByte;
    curl_off_t bytes = 0;
};

// libcurl calls this regularly even when nothing moves, which is what lets a stall be noticed; a
// non-zero return aborts the transfer. With a limit of 10 seconds and the last byte at second 100,
// a call at 109 goes on and one at 111 stops. fetch then reports interrupted, so what arrived can
// still be continued.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto& silence = *static_cast<Silence*>(context);
    const auto now = std::chrono::steady_clock::now();
    // Compared for any change, not for growth, because the counts can start again from zero when a
    // redirect is followed.
    if (downloaded + uploaded != silence.bytes) {
        silence.bytes = downloaded + uploaded;
        silence.lastByte = now;
        return 0;
    }
    return now - silence.lastByte > silence.limit ? 1 : 0;
}

// The global set-up must come before any handle is made; call_once also holds back other threads
// until the first has finished it.
void initialiseLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A handle set up as every request to the hub is.
struct Request {
    // The handle keeps raw pointers to the error buffer, the silence and the response headers
    // below, so a Request must stay at one address for as long as its handle is used.
    Easy handle;
    HeaderList requestHeaders;
    ResponseHeaders responseHeaders;
    Silence silence;
    char error[CURL_ERROR_SIZE] = {};

    Request(const HubEnvironment& environment, CURLSH* share, const std::string& url)
    {
        handle.reset(curl_easy_init());
        if (!handle) return;
        CURL* curl = handle.get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
        // Keeps libcurl from using signals for its timeouts, which would disturb the rest of a
        // threaded process.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // Limits redirects as well as the first address, so that no response can lead to another
        // scheme such as file.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "ostrel-transcribe");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, environment.timeoutSeconds);
        silence.limit = std::chrono::seconds(environment.timeoutSeconds);
        // The clock starts before the first byte, so a server that accepts the connection and then
        // says nothing is dropped too.
        silence.lastByte = std::chrono::steady_clock::now();
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &silence);
        // Makes a status of 400 or above an error of the transfer itself, so an error page never
        // reaches a body callback as content.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // libcurl's default writes a body to standard output, which carries our lines alone.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onUnwantedBody);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &responseHeaders);
        if (!environment.certificateFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, environment.certificateFile.c_str());
        if (!environment.certificateFolder.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, environment.certificateFolder.c_str());
        // The announced size is the file's, not a compressed body's.
        appendHeader("Accept-Encoding: identity");
        if (!environment.token.empty()) appendHeader("Authorization: Bearer " + environment.token);
    }

    void appendHeader(const std::string& header)
    {
        // Appending to a list that has entries returns the same head. The old pointer is therefore
        // released before reset, which would otherwise free the very list it is given. On failure
        // the old list is unchanged and still owned.
        curl_slist* list = curl_slist_append(requestHeaders.get(), header.c_str());
        if (list == nullptr) return;
        requestHeaders.release();
        requestHeaders.reset(list);
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list);
    }

    long responseCode() const
    {
        long code = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

// Brings an ETag to the form of a bare lower-case hex digest: W/"ABC1" becomes abc1.
std::string withoutQuotes(std::string etag)
{
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    for (char& c : etag) c = char(std::tolower(static_cast<unsigned char>(c)));
    return etag;
}

std::optional<std::uint64_t> sizeOf(const std::string& text)
{
    // Nineteen digits at most keep the sum from overflowing: the largest, just under 10^19, is
    // below the 64-bit limit of about 1.8 * 10^19. Signs and spaces are refused by the digit
    // check.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        size = size * 10 + std::uint64_t(c - '0');
    }
    return size;
}

// "bytes 100-199/1000": where the range starts.
std::optional<std::uint64_t> rangeStart(const std::string& contentRange)
{
    const std::string prefix = "bytes ";
    if (contentRange.rfind(prefix, 0) != 0) return std::nullopt;
    const std::size_t dash = contentRange.find('-', prefix.size());
    if (dash == std::string::npos) return std::nullopt;
    return sizeOf(contentRange.substr(prefix.size(), dash - prefix.size()));
}

struct DocumentBody {
    std::string text;
    std::size_t limit = 0;
};

std::size_t onDocumentBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& body = *static_cast<DocumentBody*>(context);
    // Taking fewer bytes than offered makes libcurl fail the transfer, so a document over the
    // limit yields nothing, not a cut text.
    if (body.text.size() + size * count > body.limit) return 0;
    body.text.append(data, size * count);
    return size * count;
}

struct FileBody {
    Request* request = nullptr;
    const TransferSink* sink = nullptr;
    std::uint64_t offset = 0;
    bool started = false;
    bool refused = false;
};

// Checks the response once, on its first bytes and before the sink sees any, since the status and
// headers are known by then. Bytes of a wrong range must not be appended to what is already kept.
std::size_t onFileBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& body = *static_cast<FileBody*>(context);
    if (!body.started) {
        body.started = true;
        const long code = body.request->responseCode();
        if (code == 200 && body.offset > 0) {
            body.sink->restart();
        } else if (code == 206) {
            // A missing or malformed Content-Range gives no value, which never equals the offset,
            // so it is refused like a wrong start.
            if (rangeStart(body.request->responseHeaders["content-range"]) != body.offset) body.refused = true;
        } else if (code != 200) {
            body.refused = true;
        }
    }
    if (body.refused || !body.sink->write(data, size * count)) {
        // Also set when the sink stops, so that fetch can tell this from a write error or a lost
        // connection.
        body.refused = true;
        return 0;
    }
    return size * count;
}

}  // namespace

struct HubConnection::Shared {
    CURLSH* share = nullptr;

    Shared()
    {
        initialiseLibraryOnce();
        // Without a share, requests still work but reuse nothing. No lock callbacks are set, so
        // two threads must not use it at once.
        share = curl_share_init();
        if (share == nullptr) return;
        for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
            curl_share_setopt(share, CURLSHOPT_SHARE, data);
        }
    }
    ~Shared() { curl_share_cleanup(share); }
};

HubConnection::HubConnection(HubEnvironment environment)
    : environment_(std::move(environment)), shared_(std::make_unique<Shared>())
{
}

// Defined here because the unique_ptr needs the complete Shared to delete it.
HubConnection::~HubConnection() = default;

std::optional<std::string> HubConnection::document(const std::string& url, std::size_t limit) const
{
    Request request(environment_, shared_->share, url);
    if (!request.handle) return std::nullopt;
    DocumentBody body{"", limit};
    curl_easy_setopt(request.handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(request.handle.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(request.handle.get(), CURLOPT_WRITEFUNCTION, onDocumentBody);
    curl_easy_setopt(request.handle.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(request.handle.get()) != CURLE_OK || request.responseCode() != 200) return std::nullopt;
    return body.text;
}

std::optional<AnnouncedFile> HubConnection::announced(const std::string& url) const
{
    std::string location = url;
    // Six rounds: the first request and up to five redirects.
    for (int redirects = 0; redirects <= 5; ++redirects) {
        Request request(environment_, shared_->share, location);
        if (!request.handle) return std::nullopt;
        // Asks for the headers only, as a HEAD request.
        curl_easy_setopt(request.handle.get(), CURLOPT_NOBODY, 1L);
        if (curl_easy_perform(request.handle.get()) != CURLE_OK) return std::nullopt;
        const long code = request.responseCode();
        const ResponseHeaders& headers = request.responseHeaders;
        std::string etag = headers["x-linked-etag"];
        std::string size = headers["x-linked-size"];
        if (code >= 300 && code < 400 && etag.empty()) {
            char* next = nullptr;
            // libcurl gives the target as an absolute URL, ready for the next round. The string
            // belongs to the handle, so it is copied before this round's request is destroyed.
            curl_easy_getinfo(request.handle.get(), CURLINFO_REDIRECT_URL, &next);
            // Only a redirect within the hub is followed: one elsewhere without the linked
            // headers announces nothing to check the file against.
            const std::string target = next == nullptr ? "" : next;
            if (headers["location"].rfind("/", 0) != 0 || target.empty()) return std::nullopt;
            location = target;
            continue;
        }
        // A redirect gets this far only with a linked ETag, which already describes the file, so
        // its target need not be asked.
        if (code != 200 && !(code >= 300 && code < 400)) return std::nullopt;
        if (etag.empty()) etag = headers["etag"];
        if (size.empty()) size = headers["content-length"];
        const std::optional<std::uint64_t> bytes = sizeOf(size);
        etag = withoutQuotes(etag);
        if (!bytes || etag.empty()) return std::nullopt;
        return AnnouncedFile{*bytes, etag};
    }
    return std::nullopt;
}

TransferEnd HubConnection::fetch(const std::string& url, std::uint64_t offset, const TransferSink& sink) const
{
    Request request(environment_, shared_->share, url);
    if (!request.handle) return TransferEnd::refused;
    FileBody body{&request, &sink, offset};
    CURL* curl = request.handle.get();
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onFileBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const std::string range = std::to_string(offset) + "-";
    // The range is open-ended: offset 100 asks for "100-". At offset 0 no range is sent and a
    // plain 200 is expected.
    if (offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    const CURLcode result = curl_easy_perform(curl);
    // Looked at before the result, because a refusal by the callback also shows up as a libcurl
    // error and would pass for an interruption.
    if (body.refused) return TransferEnd::refused;
    if (result == CURLE_OK) {
        // An empty body never reaches the write callback, so its status is checked here.
        const long code = request.responseCode();
        return code == 200 || code == 206 ? TransferEnd::complete : TransferEnd::refused;
    }
    if (result == CURLE_HTTP_RETURNED_ERROR) return TransferEnd::refused;
    return TransferEnd::interrupted;
}

}  // namespace ostrel::platform::models
