// Serves the embedded page files on the page's scheme.
#include <string>

#include "shell/page_files.h"
#include "shell/window_impl.h"

namespace tarvik::shell {
namespace {

// Content-Type goes into the header map too: replacing the headers drops the type given to the
// response, and with nosniff WebKit then discards style sheets and fonts without a word.
void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
             GBytes* body) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    std::string contentType(type);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", contentType.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void notFound(WebKitURISchemeRequest* request) {
    static constexpr char kBody[] = "not found";
    GBytesPtr body(g_bytes_new_static(kBody, sizeof kBody - 1));
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", body.get());
}

}  // namespace

void Window::Impl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !insidePage(uri)) return notFound(request);
    auto file = pageFile(webkit_uri_scheme_request_get_path(request));
    if (!file) return notFound(request);
    std::string key = std::string(kResourcePrefix) + *file;
    GBytesPtr bytes(
        g_resource_lookup_data(page, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!bytes) return notFound(request);
    respond(request, 200, "OK", mimeType(*file), bytes.get());
}

}  // namespace tarvik::shell
