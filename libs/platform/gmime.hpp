// GMime, the mail-header library, loaded on first use. The functions carry
// GMime's own names in this namespace (call them qualified:
// `gmime::g_mime_init()`); the types are GMime's. The first call opens the
// library and throws platform::LibraryError if it cannot; after that they
// behave as GMime's. Only the few functions the mail reader needs are here.
#pragma once

#include <gmime/gmime.h>

namespace platform::gmime {

void g_mime_init();
GMimeStream* g_mime_stream_mem_new_with_buffer(const char* buffer, size_t len);
GMimeParser* g_mime_parser_new_with_stream(GMimeStream* stream);
GMimeMessage* g_mime_parser_construct_message(GMimeParser* parser, GMimeParserOptions* options);
GMimeHeaderList* g_mime_object_get_header_list(GMimeObject* object);
int g_mime_header_list_get_count(GMimeHeaderList* headers);
GMimeHeader* g_mime_header_list_get_header_at(GMimeHeaderList* headers, int index);
const char* g_mime_header_get_name(GMimeHeader* header);
const char* g_mime_header_get_value(GMimeHeader* header);
// GObject's, reached through GMime's dependencies.
void g_object_unref(gpointer object);

}  // namespace platform::gmime
