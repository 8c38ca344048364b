/*
 * Serves embedded assets to WebKit through a custom URI scheme. attach() registers the static
 * on_request trampoline, with this object as user data. serve() checks the request's origin, looks
 * up its path and decompresses the asset. It then answers with the asset's MIME type and the
 * content security policy, or finishes the request with a GIO error.
 */
#include "asset_scheme.hpp"

#include <fmt/format.h>

namespace vexmoor::shell::gtk {

void AssetScheme::attach(WebKitWebContext* context)
{
    const std::string scheme(asset_scheme);
    // No destroy notify is given, so nothing frees this object; it must outlive every request the
    // context sends.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &AssetScheme::on_request, this, nullptr);
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, void* self)
{
    static_cast<const AssetScheme*>(self)->serve(request);
}

void AssetScheme::serve(WebKitURISchemeRequest* request) const
{
    auto fail = [&](int code, const std::string& text) {
        GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };

    // Only the one host: vexmoor://elsewhere/ is not the page's origin.
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // The check includes the trailing slash, so a different host that merely begins with the
    // origin's host text is refused as well.
    if (!uri.starts_with(fmt::format("{}/", asset_origin)))
        return fail(G_IO_ERROR_NOT_FOUND, fmt::format("no embedded asset at {}", uri));
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as the empty string.
    const auto* asset = store_.find(path ? path : "");
    if (!asset)
        return fail(G_IO_ERROR_NOT_FOUND, fmt::format("no embedded asset at {}", uri));
    auto bytes = store_.read(*asset);
    if (!bytes)
        return fail(G_IO_ERROR_FAILED, bytes.error());

    // g_bytes_new copies the data, so the decoded std::string can go when serve() returns.
    const auto size = static_cast<gint64>(bytes->size());
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    // The stream holds its own reference to the bytes, so ours is dropped. The same goes for the
    // stream once the response has been made from it.
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string mime(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

} // namespace vexmoor::shell::gtk
