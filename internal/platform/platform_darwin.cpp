#include <Availability.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/platform.hpp"

namespace veldan::platform {

std::string ReportedExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

std::string OpenURLProgram() { return "/usr/bin/open"; }

errors::Error AddChdirAction(posix_spawn_file_actions_t* fa, const std::string& dir) {
  // macOS 26 brings the standard name and deprecates the _np one, which older systems alone have.
#if __MAC_OS_X_VERSION_MIN_REQUIRED >= 260000
  const int rc = ::posix_spawn_file_actions_addchdir(fa, dir.c_str());
#else
  const int rc = ::posix_spawn_file_actions_addchdir_np(fa, dir.c_str());
#endif
  if (rc != 0) return errors::New("chdir " + dir + ": " + std::strerror(rc));
  return {};
}

errors::Error RestrictInheritedDescriptors(posix_spawn_file_actions_t* fa, short* flags,
                                           std::span<const int> inherited) {
  // Only descriptors that the file actions name survive; the streams kept as they are must be
  // named too. A stream this process has closed is left out: naming it fails the whole spawn
  // (EBADF), where Linux simply starts the child without it.
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (const int fd : inherited) {
    if (::fcntl(fd, F_GETFD) == -1) continue;
    if (const int rc = ::posix_spawn_file_actions_addinherit_np(fa, fd); rc != 0) {
      return errors::New(std::string("keep inherited descriptor: ") + std::strerror(rc));
    }
  }
  return {};
}

// ---- the network: trust store and proxies ----------------------------------------------------

namespace {

// Releases a Core Foundation object at the end of its scope.
template <class T>
struct cfOwned {
  T ref = nullptr;
  cfOwned() = default;
  explicit cfOwned(T r) : ref(r) {}
  ~cfOwned() {
    if (ref) CFRelease(ref);
  }
  cfOwned(const cfOwned&) = delete;
  cfOwned& operator=(const cfOwned&) = delete;
};

std::string cfText(CFStringRef s) {
  if (!s) return {};
  const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::vector<char> buf(static_cast<size_t>(max), '\0');
  if (!CFStringGetCString(s, buf.data(), max, kCFStringEncodingUTF8)) return {};
  return std::string(buf.data());
}

// A certificate of the admin or user domain counts when its trust settings make it a root for
// every use: no settings at all, or only entries without a policy constraint whose result is
// "trust as root". A certificate the owner distrusted, or trusted for mail alone, is left out.
bool trustedRoot(SecCertificateRef cert, SecTrustSettingsDomain domain) {
  CFArrayRef raw = nullptr;
  if (SecTrustSettingsCopyTrustSettings(cert, domain, &raw) != errSecSuccess || !raw) return false;
  cfOwned<CFArrayRef> settings(raw);
  for (CFIndex i = 0; i < CFArrayGetCount(raw); ++i) {
    const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(raw, i));
    if (CFDictionaryContainsKey(entry, kSecTrustSettingsPolicy)) return false;
    constexpr SInt32 trustRoot = static_cast<SInt32>(kSecTrustSettingsResultTrustRoot);
    SInt32 result = trustRoot;
    if (const auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kSecTrustSettingsResult))) {
      CFNumberGetValue(n, kCFNumberSInt32Type, &result);
    }
    if (result != trustRoot) return false;
  }
  return true;
}

}  // namespace

errors::Result<TrustStore> SystemTrustStore(const std::string&) {
  cfOwned<CFMutableArrayRef> all(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!all.ref) return errors::Fail(errors::New("read the keychain's certificates: out of memory"));
  CFArrayRef anchors = nullptr;
  if (const OSStatus st = SecTrustCopyAnchorCertificates(&anchors); st != errSecSuccess || !anchors) {
    return errors::Fail(errors::New("read the system's root certificates: status " + std::to_string(st)));
  }
  {
    cfOwned<CFArrayRef> owned(anchors);
    CFArrayAppendArray(all.ref, anchors, CFRangeMake(0, CFArrayGetCount(anchors)));
  }
  for (const SecTrustSettingsDomain domain : {kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainUser}) {
    CFArrayRef certs = nullptr;
    if (SecTrustSettingsCopyCertificates(domain, &certs) != errSecSuccess || !certs) continue;
    cfOwned<CFArrayRef> owned(certs);
    for (CFIndex i = 0; i < CFArrayGetCount(certs); ++i) {
      auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certs, i)));
      if (trustedRoot(cert, domain)) CFArrayAppendValue(all.ref, cert);
    }
  }
  CFDataRef pem = nullptr;
  if (const OSStatus st = SecItemExport(all.ref, kSecFormatPEMSequence, kSecItemPemArmour, nullptr, &pem);
      st != errSecSuccess || !pem) {
    return errors::Fail(errors::New("export the keychain's root certificates: status " + std::to_string(st)));
  }
  cfOwned<CFDataRef> owned(pem);
  TrustStore store;
  store.pem.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(pem)), static_cast<size_t>(CFDataGetLength(pem)));
  if (store.pem.empty()) return errors::Fail(errors::New("the keychains hold no root certificate"));
  return store;
}

SystemProxy SystemProxies() {
  SystemProxy out;
  cfOwned<CFDictionaryRef> d(SCDynamicStoreCopyProxies(nullptr));
  if (!d.ref) return out;
  auto number = [&](CFStringRef key) {
    int v = 0;
    if (const auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(d.ref, key))) {
      CFNumberGetValue(n, kCFNumberIntType, &v);
    }
    return v;
  };
  auto proxy = [&](CFStringRef enable, CFStringRef host, CFStringRef port, const char* scheme) -> std::string {
    if (number(enable) == 0) return {};
    const std::string h = cfText(static_cast<CFStringRef>(CFDictionaryGetValue(d.ref, host)));
    if (h.empty()) return {};
    const int p = number(port);
    return std::string(scheme) + "://" + h + (p > 0 ? ":" + std::to_string(p) : "");
  };
  // The "secure web proxy" of the settings is a plain HTTP proxy that https addresses reach
  // through CONNECT; a SOCKS proxy serves whatever has no web proxy of its own.
  const std::string socks =
      proxy(kSCPropNetProxiesSOCKSEnable, kSCPropNetProxiesSOCKSProxy, kSCPropNetProxiesSOCKSPort, "socks5");
  out.http = proxy(kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy, kSCPropNetProxiesHTTPPort, "http");
  out.https = proxy(kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy, kSCPropNetProxiesHTTPSPort, "http");
  if (out.http.empty()) out.http = socks;
  if (out.https.empty()) out.https = socks;
  if (const auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(d.ref, kSCPropNetProxiesExceptionsList))) {
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      std::string host = cfText(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i)));
      // "*.example.com" in the settings; libcurl's form is the domain itself.
      if (host.starts_with("*.")) host.erase(0, 2);
      if (host.empty()) continue;
      out.noProxy += (out.noProxy.empty() ? "" : ",") + host;
    }
  }
  return out;
}

errors::Result<std::string> LogDir(const std::string&, const std::string& appTitle) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("get user home directory: $HOME is not defined"));
  return std::string(home) + "/Library/Logs/" + appTitle;
}

}  // namespace veldan::platform
