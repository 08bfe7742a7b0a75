/*
 * Runs one HTTP exchange on a libcurl easy handle and sorts the outcome into a response, a
 * response with a body error, or an error. run() sets the options, and the callbacks collect the
 * body, follow the header blocks and poll the context through a Transfer on run()'s stack.
 * HttpClient lends run() pooled handles, and a handle's epoch decides whether it may go back to
 * the pool; performOnce closes its handle instead. The mutex guards pool and epoch and is not held
 * during an exchange.
 */
#include "api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace tarvik::api {

// Owns an easy handle and, with it, the connections it caches. The epoch is the pool's value when
// the handle was made; give() compares it with the current one.
struct HttpClient::Handle {
    CURL* curl = nullptr;
    uint64_t epoch = 0;
    explicit Handle(CURL* c) : curl(c) {}
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

namespace {

// Concurrent first users wait here until libcurl is set up. Otherwise curl_easy_init would do the
// global setup itself, which is not thread-safe in every libcurl build.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const Context* ctx = nullptr;
    HttpResponse* resp = nullptr;
    bool truncated = false;  // the body reached kMaxBody and reading stopped there
    bool wroteBody = false;  // body bytes arrived
    bool headDone = false;   // the last head seen was complete
    long headStatus = 0;     // status of the last head seen
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->wroteBody = true;
    std::string& body = t->resp->body;
    // The body never grows past kMaxBody, so this cannot wrap. With 4194000 bytes held, room is
    // 304: a chunk of 1000 adds 304 bytes and ends the transfer, while a chunk of exactly 304 is
    // taken as normal.
    size_t room = kMaxBody - body.size();
    if (len > room) {
        body.append(data, room);
        t->truncated = true;
        return 0;  // stops the transfer; what was read is used
    }
    body.append(data, len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // Each answer in a redirect chain brings its own status line, which starts the record afresh.
    // From "HTTP/1.1 302 Found" the number after the first space, 302, is kept; the blank line
    // then marks that head as complete.
    if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        t->headDone = false;
        const char* sp = static_cast<const char*>(std::memchr(data, ' ', len));
        t->headStatus = sp ? std::strtol(sp + 1, nullptr, 10) : 0;
    } else if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
        t->headDone = true;
    }
    return len;
}

// libcurl also calls this about once a second while nothing moves, so a cancel ends a stalled
// transfer too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx->err() ? 1 : 0;  // non-zero aborts the transfer
}

// libcurl keeps the pointer to a list and does not copy it, so an SList must outlive
// curl_easy_perform. The strings themselves are copied by the append.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

tarvik::Result<HttpResponse> run(CURL* curl, const Context& ctx, const HttpRequest& req) {
    if (auto e = ctx.err()) return *e;

    auto limit = req.timeout;
    bool deadlineBound =
        false;  // the context's deadline, not the client's limit, ends the exchange
    if (const auto& dl = ctx.deadline()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
        // Less than a millisecond left rounds down to 0, which libcurl would take as no time limit
        // at all.
        if (left.count() <= 0) return makeError("context deadline exceeded");
        // With a 20 s limit and 5 s left, the exchange gets 5000 ms and a timeout is reported as
        // the context's deadline.
        if (left < limit) {
            limit = left;
            deadlineBound = true;
        }
    }

    HttpResponse resp;
    Transfer t{&ctx, &resp};
    char errbuf[CURL_ERROR_SIZE] = {0};
    SList headers;
    for (const auto& h : req.headers) headers.add(h);
    // libcurl adds "Expect: 100-continue" to larger bodies; the services do not need it.
    headers.add("Expect:");
    // Nor a form content type on a POST that carries no body.
    if (!req.body) headers.add("Content-Type:");
    SList pinned;
    for (const auto& r : req.resolve) pinned.add(r);

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    // Without this libcurl may use SIGALRM to time out name lookups, which does not suit a process
    // with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned.list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    if (req.connectTimeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(req.connectTimeout.count()));
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default; onProgress, and with it cancellation, depends on this.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Otherwise a proxy's answer to CONNECT would reach onHeader and pass for the head of the real
    // answer.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req.proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXY, req.proxy->c_str());
        // An explicit proxy is used for every host, whatever no_proxy says.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    }
    if (req.noReuse) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        // The bytes are not copied: req must stay unchanged until the transfer ends. The explicit
        // size keeps zero bytes inside the body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
        // A POST without fields would make libcurl read the body from its read callback, by
        // default standard input.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    resp.status = status;
    // errbuf ends with this function while the handle lives on, so the handle must not keep its
    // address.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (rc == CURLE_OK) return resp;
    if (rc == CURLE_WRITE_ERROR && t.truncated) return resp;  // the 4 MiB bound, not a failure

    tarvik::Error err = makeError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // The context's own reason replaces libcurl's text, which for a cancel speaks only of an
    // aborted callback. The limit was rounded down to whole milliseconds, so a timeout can come
    // just before ctx.err() sees the deadline; deadlineBound covers that gap.
    if (auto e = ctx.err()) {
        err = *e;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBound) {
        err = makeError("context deadline exceeded");
    }
    // Once the head of the final answer is in, a failure is a body read error.
    bool headIn =
        status != 0 && (t.wroteBody || (t.headDone && (t.headStatus < 300 || t.headStatus >= 400)));
    // A redirect's head does not count as the final one: a 302 followed by a refused connection
    // returns err, while a 200 whose connection then breaks returns the response with bodyError
    // set.
    if (!headIn) return err;
    resp.bodyError = err;
    return resp;
}

}  // namespace

HttpClient::HttpClient() {
    globalInit();
}
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::take() {
    uint64_t epoch;
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            auto h = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
        // Read before the handle is made: if dropConnections() runs in between, the handle carries
        // the older epoch and is not pooled.
        epoch = epoch_;
    }
    auto h = std::make_unique<Handle>(curl_easy_init());
    h->epoch = epoch;
    return h;
}

void HttpClient::give(std::unique_ptr<Handle> h) {
    // The options still point at run()'s finished locals, and a proxy or method set for this
    // request would carry over to the next.
    curl_easy_reset(h->curl);  // keeps the handle's connection cache
    std::unique_lock lock(mu_);
    // A handle taken at epoch 3 and returned after dropConnections() raised it to 4 is not pooled.
    // At most 8 handles stay idle.
    if (h->epoch == epoch_ && idle_.size() < 8) idle_.push_back(std::move(h));
    lock.unlock();
    // A handle not pooled is cleaned up here, outside the lock, closing its connections.
}

void HttpClient::dropConnections() {
    // Declared outside the locked block, so the handles are closed after the mutex is released and
    // other requests do not wait for it.
    std::vector<std::unique_ptr<Handle>> dropped;
    {
        std::lock_guard lock(mu_);
        ++epoch_;
        dropped.swap(idle_);
    }
}

tarvik::Result<HttpResponse> HttpClient::perform(const Context& ctx, const HttpRequest& req) {
    auto h = take();
    if (!h->curl) return makeError("cannot create an HTTP handle");
    auto r = run(h->curl, ctx, req);
    give(std::move(h));
    return r;
}

tarvik::Result<HttpResponse> performOnce(const Context& ctx, const HttpRequest& req) {
    globalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return makeError("cannot create an HTTP handle");
    return run(curl.get(), ctx, req);
}

}  // namespace tarvik::api
