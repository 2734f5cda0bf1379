// libcurl, loaded on first use. The functions carry libcurl's own names in
// this namespace (call them qualified: `libcurl::curl_easy_init()`); the types
// and constants are libcurl's. The first call opens the library and throws
// platform::LibraryError if it cannot; after that they behave as libcurl's.
#pragma once

#include <type_traits>

#include <curl/curl.h>

namespace platform::libcurl {

CURLcode curl_global_init(long flags);
CURL* curl_easy_init();
void curl_easy_cleanup(CURL* handle);
void curl_easy_reset(CURL* handle);
CURLcode curl_easy_perform(CURL* handle);
const char* curl_easy_strerror(CURLcode code);
curl_slist* curl_slist_append(curl_slist* list, const char* text);
void curl_slist_free_all(curl_slist* list);
CURLU* curl_url();
void curl_url_cleanup(CURLU* url);
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags);
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags);
const char* curl_url_strerror(CURLUcode code);
void curl_free(void* text);
curl_mime* curl_mime_init(CURL* handle);
void curl_mime_free(curl_mime* mime);
curl_mimepart* curl_mime_addpart(curl_mime* mime);
CURLcode curl_mime_name(curl_mimepart* part, const char* name);
CURLcode curl_mime_filename(curl_mimepart* part, const char* filename);
CURLcode curl_mime_type(curl_mimepart* part, const char* type);
CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free, void* arg);

namespace detail {
using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
Setopt setopt();
Getinfo getinfo();
}  // namespace detail

// An integer goes as the type the option reads (curl_off_t for the *_LARGE
// options, long for the others): a plain int passed through `...` would be
// read as a long.
template <class T>
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, T value) {
  if constexpr (std::is_integral_v<T>) {
    if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
      return detail::setopt()(handle, option, static_cast<curl_off_t>(value));
    return detail::setopt()(handle, option, static_cast<long>(value));
  } else {
    static_assert(std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                  "curl_easy_setopt takes an integer, a pointer or a function");
    return detail::setopt()(handle, option, value);
  }
}

template <class T>
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, T* out) {
  return detail::getinfo()(handle, info, out);
}

}  // namespace platform::libcurl
