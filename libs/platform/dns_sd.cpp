#include "platform/dns_sd.hpp"

#include "platform/library.hpp"

namespace platform::dns_sd {

namespace {

#if defined(__APPLE__)
constexpr const char* kSoname = "/usr/lib/libSystem.B.dylib";
#else
constexpr const char* kSoname = "libdns_sd.so.1";
#endif

// Every function is looked up when the library opens, with the type of its
// declaration in the library's header.
#define VIREZOV_DNSSD_FN(name) decltype(&::name) name = lib.function<decltype(&::name)>(#name)
struct Api {
  SharedLibrary lib{kSoname};
  VIREZOV_DNSSD_FN(DNSServiceRegister);
  VIREZOV_DNSSD_FN(DNSServiceRefSockFD);
  VIREZOV_DNSSD_FN(DNSServiceProcessResult);
  VIREZOV_DNSSD_FN(DNSServiceRefDeallocate);
};
#undef VIREZOV_DNSSD_FN

// Opened by the first call from any thread; a failed open is tried again by the next call.
const Api& api() {
  static const Api loaded;
  return loaded;
}

}  // namespace

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags, uint32_t interface_index,
                                       const char* name, const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txt_len, const void* txt_record,
                                       DNSServiceRegisterReply reply, void* context) {
  return api().DNSServiceRegister(ref, flags, interface_index, name, regtype, domain, host, port, txt_len, txt_record,
                                  reply, context);
}
int DNSServiceRefSockFD(DNSServiceRef ref) { return api().DNSServiceRefSockFD(ref); }
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) { return api().DNSServiceProcessResult(ref); }
void DNSServiceRefDeallocate(DNSServiceRef ref) { api().DNSServiceRefDeallocate(ref); }

}  // namespace platform::dns_sd
