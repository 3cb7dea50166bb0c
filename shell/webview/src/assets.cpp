// The built-in asset scheme: pages of the application's own origin, served
// from the asset store with a fresh content-security nonce per response.
#include <libsoup/soup.h>

#include "core.h"

namespace webview {
namespace {

// Serves the built-in pages to WebKit. register_asset_scheme installs on_request on the web
// context; each request then locks the core, has serve_asset produce the body, MIME type and
// policy, and finishes with a memory stream and response headers. A request that cannot be served
// goes through answer_error instead and finishes as a not-found error carrying the text. The
// handler holds the core weakly, so the registration does not keep the application alive.
void answer_error(WebKitURISchemeRequest* request, const std::string& text) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  if (!core) return answer_error(request, "the application is gone");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(core->context, path ? path : "/");
  if (!served) return answer_error(request, served.error());
  // The memory stream reads these bytes in place, which is why it gets a free function that does
  // nothing.
  auto* body = new std::string(std::move(served->body));
  g_autoptr(GInputStream) stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  // The string must outlive the stream; tie it to the stream's life.
  g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer b) { delete static_cast<std::string*>(b); });
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy is empty for assets that are not HTML, and for HTML when no directives are
  // configured; no header is sent then.
  if (!served->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  // A stored page would bring back an old nonce, while each HTML response is meant to carry its
  // own.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

// The core must already be owned by a shared_ptr, or shared_from_this throws, and its web_context
// must be set.
void register_asset_scheme(AppCore& core) {
  static bool registered = false;  // one web context per process
  if (registered) return;
  registered = true;
  const std::string scheme(kAssetScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(core.web_context, scheme.c_str(), on_request,
                                         new std::weak_ptr<AppCore>(core.shared_from_this()),
                                         [](gpointer d) { delete static_cast<std::weak_ptr<AppCore>*>(d); });
}

}  // namespace webview
