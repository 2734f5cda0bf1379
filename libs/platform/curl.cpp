/*
 * Exposes the subset of libcurl the program uses without linking to it. An `Api` holding the
 * opened library and every function pointer is built on first use. Each wrapper here forwards to
 * it, while `setopt` and `getinfo` hand out the raw variadic pointers for the header's templates.
 */
#include "platform/curl.hpp"

#include "platform/library.hpp"

namespace platform::libcurl {

namespace {

#if defined(__APPLE__)
// On Apple the system copy is opened by absolute path.
constexpr const char* kSoname = "/usr/lib/libcurl.4.dylib";
#else
// The versioned soname is needed because the unversioned name is often only present with
// development packages.
constexpr const char* kSoname = "libcurl.so.4";
#endif

// Every function is looked up when the library opens, with the type of its
// declaration in libcurl's header.
#define VIREZOV_CURL_FN(name) decltype(&::name) name = lib.function<decltype(&::name)>(#name)
// `lib` is declared first, so it is opened before the member initialisers below look functions up
// in it; moving it down would use an unopened library.
struct Api {
  SharedLibrary lib{kSoname};
  VIREZOV_CURL_FN(curl_global_init);
  VIREZOV_CURL_FN(curl_easy_init);
  VIREZOV_CURL_FN(curl_easy_cleanup);
  VIREZOV_CURL_FN(curl_easy_reset);
  VIREZOV_CURL_FN(curl_easy_perform);
  VIREZOV_CURL_FN(curl_easy_strerror);
  VIREZOV_CURL_FN(curl_easy_setopt);
  VIREZOV_CURL_FN(curl_easy_getinfo);
  VIREZOV_CURL_FN(curl_slist_append);
  VIREZOV_CURL_FN(curl_slist_free_all);
  VIREZOV_CURL_FN(curl_url);
  VIREZOV_CURL_FN(curl_url_cleanup);
  VIREZOV_CURL_FN(curl_url_get);
  VIREZOV_CURL_FN(curl_url_set);
  VIREZOV_CURL_FN(curl_url_strerror);
  VIREZOV_CURL_FN(curl_free);
  VIREZOV_CURL_FN(curl_mime_init);
  VIREZOV_CURL_FN(curl_mime_free);
  VIREZOV_CURL_FN(curl_mime_addpart);
  VIREZOV_CURL_FN(curl_mime_name);
  VIREZOV_CURL_FN(curl_mime_filename);
  VIREZOV_CURL_FN(curl_mime_type);
  VIREZOV_CURL_FN(curl_mime_data_cb);
};
#undef VIREZOV_CURL_FN

// Opened by the first call from any thread; a failed open is tried again by the next call.
const Api& api() {
  // Function-local static: the standard makes its construction run once even when several threads
  // call at the same time.
  static const Api loaded;
  return loaded;
}

}  // namespace

// Every wrapper goes through `api()`, so whichever is called first opens the library and may
// throw.
CURLcode curl_global_init(long flags) { return api().curl_global_init(flags); }
CURL* curl_easy_init() { return api().curl_easy_init(); }
void curl_easy_cleanup(CURL* handle) { api().curl_easy_cleanup(handle); }
void curl_easy_reset(CURL* handle) { api().curl_easy_reset(handle); }
CURLcode curl_easy_perform(CURL* handle) { return api().curl_easy_perform(handle); }
const char* curl_easy_strerror(CURLcode code) { return api().curl_easy_strerror(code); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return api().curl_slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { api().curl_slist_free_all(list); }
CURLU* curl_url() { return api().curl_url(); }
void curl_url_cleanup(CURLU* url) { api().curl_url_cleanup(url); }
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  return api().curl_url_get(url, part, out, flags);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return api().curl_url_set(url, part, text, flags);
}
const char* curl_url_strerror(CURLUcode code) { return api().curl_url_strerror(code); }
void curl_free(void* text) { api().curl_free(text); }
curl_mime* curl_mime_init(CURL* handle) { return api().curl_mime_init(handle); }
void curl_mime_free(curl_mime* mime) { api().curl_mime_free(mime); }
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return api().curl_mime_addpart(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) { return api().curl_mime_name(part, name); }
CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
  return api().curl_mime_filename(part, filename);
}
CURLcode curl_mime_type(curl_mimepart* part, const char* type) { return api().curl_mime_type(part, type); }
CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free, void* arg) {
  return api().curl_mime_data_cb(part, size, read, seek, free, arg);
}

namespace detail {
// The variadic functions cannot be forwarded through a fixed signature, so their pointers are
// returned for the header's templates to call with correctly typed arguments.
Setopt setopt() { return api().curl_easy_setopt; }
Getinfo getinfo() { return api().curl_easy_getinfo; }
}  // namespace detail

}  // namespace platform::libcurl
