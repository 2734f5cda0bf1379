// The DNS-SD client library, loaded on first use. The functions carry the
// library's own names in this namespace (call them qualified:
// `dns_sd::DNSServiceRegister(...)`); the types and constants are its header's.
// The first call opens the library and throws platform::LibraryError if it
// cannot; after that they behave as the library's.
#pragma once

#include <dns_sd.h>

namespace platform::dns_sd {

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interface_index,
                                       const char* name, const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txt_len, const void* txt_record,
                                       DNSServiceRegisterReply reply, void* context);
int DNSServiceRefSockFD(DNSServiceRef ref);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref);
void DNSServiceRefDeallocate(DNSServiceRef ref);

}  // namespace platform::dns_sd
