/*
 * Forwards a small set of GMime and GObject calls through function pointers found in the GMime
 * shared library, which is opened on first use. Api holds the opened library and one pointer per
 * function, all looked up when it is built. api() builds it once, and every wrapper goes through
 * api(), so whichever wrapper runs first opens the library and may throw LibraryError. Each
 * wrapper only forwards its arguments and returns the library's result.
 */
#include "platform/gmime.hpp"

#include "platform/library.hpp"

namespace platform::gmime {

namespace {

#if defined(__APPLE__)
// Each platform names the same GMime library by its own file-name convention.
constexpr const char* kSoname = "libgmime-3.0.0.dylib";
#else
constexpr const char* kSoname = "libgmime-3.0.so.0";
#endif

// Every function is looked up when the library opens, with the type of its
// declaration in GMime's header.
#define VIREZOV_GMIME_FN(name) decltype(&::name) name = lib.function<decltype(&::name)>(#name)
struct Api {
  // Declared before the function members so the library is open before they are looked up, since
  // members initialize in declaration order.
  SharedLibrary lib{kSoname};
  VIREZOV_GMIME_FN(g_mime_init);
  VIREZOV_GMIME_FN(g_mime_stream_mem_new_with_buffer);
  VIREZOV_GMIME_FN(g_mime_parser_new_with_stream);
  VIREZOV_GMIME_FN(g_mime_parser_construct_message);
  VIREZOV_GMIME_FN(g_mime_object_get_header_list);
  VIREZOV_GMIME_FN(g_mime_header_list_get_count);
  VIREZOV_GMIME_FN(g_mime_header_list_get_header_at);
  VIREZOV_GMIME_FN(g_mime_header_get_name);
  VIREZOV_GMIME_FN(g_mime_header_get_value);
  // Looked up through GMime's handle, which dlsym searches together with the libraries GMime
  // depends on.
  VIREZOV_GMIME_FN(g_object_unref);
};
#undef VIREZOV_GMIME_FN

// Opened by the first call from any thread; a failed open is tried again by the next call.
const Api& api() {
  static const Api loaded;
  return loaded;
}

}  // namespace

// GMime expects this call before its other functions are used.
void g_mime_init() { api().g_mime_init(); }
GMimeStream* g_mime_stream_mem_new_with_buffer(const char* buffer, size_t len) {
  return api().g_mime_stream_mem_new_with_buffer(buffer, len);
}
GMimeParser* g_mime_parser_new_with_stream(GMimeStream* stream) { return api().g_mime_parser_new_with_stream(stream); }
GMimeMessage* g_mime_parser_construct_message(GMimeParser* parser, GMimeParserOptions* options) {
  return api().g_mime_parser_construct_message(parser, options);
}
GMimeHeaderList* g_mime_object_get_header_list(GMimeObject* object) {
  return api().g_mime_object_get_header_list(object);
}
int g_mime_header_list_get_count(GMimeHeaderList* headers) { return api().g_mime_header_list_get_count(headers); }
GMimeHeader* g_mime_header_list_get_header_at(GMimeHeaderList* headers, int index) {
  return api().g_mime_header_list_get_header_at(headers, index);
}
const char* g_mime_header_get_name(GMimeHeader* header) { return api().g_mime_header_get_name(header); }
const char* g_mime_header_get_value(GMimeHeader* header) { return api().g_mime_header_get_value(header); }
void g_object_unref(gpointer object) { api().g_object_unref(object); }

}  // namespace platform::gmime
