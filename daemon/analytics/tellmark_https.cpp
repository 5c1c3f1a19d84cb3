// The production IngestTransport: libcurl's blocking easy interface, one handle per call.
#include <curl/curl.h>

#include <mutex>

#include "daemon/analytics/tellmark.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::tellmark {

namespace {

// curl calls this for each piece of the body as it arrives, hence the append. Returning anything
// other than size * count makes curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The host of an "http://" URL names this machine's loopback interface.
bool loopback_http(std::string_view url) {
    std::string_view rest = url.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // An IPv6 literal has to be matched before the cut at the first colon, which would leave only
    // "[".
    if (rest.substr(0, 5) == "[::1]") return true;
    rest = rest.substr(0, rest.find(':'));
    return rest == "localhost" || rest.substr(0, 4) == "127.";
}

struct HandleDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// An HTTP error status such as 401 is still a PostAnswer; Err means the request was refused,
// failed on the way or brought back text that is not UTF-8.
Result<PostAnswer, std::string> HttpsIngestTransport::post(const std::string& url,
                                                           const std::string& authorization,
                                                           const std::string& content_type,
                                                           const std::string& body) {
    using brantel_engine::Err;
    if (url.rfind("https://", 0) != 0) {
        if (url.rfind("http://", 0) != 0 || !loopback_http(url)) {
            return Err{
                std::string("the ingest URL must use https (plain http only to a loopback host)")};
        }
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, HandleDeleter> h(curl_easy_init());
    if (!h) return Err{std::string("the HTTP client could not be created")};

    // curl sends "Name;" as a header without a value and takes "Name:" as an order to leave its
    // own header out.
    curl_slist* raw = nullptr;
    // An empty User-Agent is sent on purpose; "Expect:" keeps curl from waiting for a 100.
    for (const std::string& line : {std::string("User-Agent;"), "Authorization: " + authorization,
                                    "Content-Type: " + content_type, std::string("Expect:")}) {
        // A failed append returns null and leaves the old list as it was, so raw still owns it and
        // must be freed here.
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (!next) {
            curl_slist_free_all(raw);
            return Err{std::string("the request headers could not be built")};
        }
        raw = next;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    std::string answer;
    // Zeroed, so an empty text after a failure shows that curl wrote none and the general one for
    // the code is used.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as an answer with its 3xx status, and the Authorization header is not
    // sent on to another place.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kCallTimeout.count()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps a pointer to the body rather than a copy, so body must live until the transfer
    // ends; the explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        return Err{std::string(errbuf[0] ? errbuf : curl_easy_strerror(code))};
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!brantel_engine::wire::valid_utf8(answer)) {
        return Err{std::string("the answer body is not valid UTF-8")};
    }
    return PostAnswer{static_cast<std::uint16_t>(status), std::move(answer)};
}

}  // namespace brantel_daemon::tellmark
