// libcurl, opened on the first request instead of at every start: its dependency tree
// (Kerberos, LDAP, GnuTLS, SSH, RTMP and more) costs each start of kestro-cli about 3 ms of
// loading and relocation, and most commands make no request. The functions the HTTP client
// calls are defined here under their own names (they stay inside our library: see
// kestro_app.map) and forward to the library once it is open.
#define CURL_DISABLE_TYPECHECK
#include "kit/curl_lazy.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace kestro {
namespace {

struct Library {
  void* handle = nullptr;
  QString error;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    // The name the package depends on (libcurl4); the local scope keeps its symbols from
    // meeting ours.
    l.handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) l.error = QStringLiteral("libcurl cannot be loaded: ") + QString::fromLocal8Bit(dlerror());
    return l;
  }();
  return lib;
}

// The library's own function of that name, or null when the library is missing.
template <class F>
F real(const char* name) {
  const Library& lib = library();
  return lib.handle ? reinterpret_cast<F>(dlsym(lib.handle, name)) : nullptr;
}

#define KESTRO_CURL_FN(name) static const auto fn = real<decltype(&::name)>(#name)

// The variadic options take one argument whose type follows from the option's number, as
// curl itself reads it.
enum class ArgKind { Long, Pointer, Function, OffT };
ArgKind argKind(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return ArgKind::Long;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return ArgKind::Pointer;
  if (option < CURLOPTTYPE_OFF_T) return ArgKind::Function;
  if (option < CURLOPTTYPE_BLOB) return ArgKind::OffT;
  return ArgKind::Pointer;  // blobs
}

using AnyFunction = void (*)();

template <class Fn, class Handle, class Option>
auto forwardOption(Fn fn, Handle h, Option option, va_list args) {
  switch (argKind(long(option))) {
    case ArgKind::Long:
      return fn(h, option, va_arg(args, long));
    case ArgKind::Function:
      return fn(h, option, va_arg(args, AnyFunction));
    case ArgKind::OffT:
      return fn(h, option, va_arg(args, curl_off_t));
    case ArgKind::Pointer:
      break;
  }
  return fn(h, option, va_arg(args, void*));
}

}  // namespace

QString curlLoadError() { return library().error; }

}  // namespace kestro

using kestro::real;

extern "C" {

CURLcode curl_global_init(long flags) {
  KESTRO_CURL_FN(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  KESTRO_CURL_FN(curl_easy_init);
  return fn ? fn() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  KESTRO_CURL_FN(curl_easy_setopt);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc = kestro::forwardOption(fn, curl, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  KESTRO_CURL_FN(curl_easy_getinfo);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every query writes through a pointer
  va_end(args);
  return fn(curl, info, out);
}

void curl_easy_cleanup(CURL* curl) {
  KESTRO_CURL_FN(curl_easy_cleanup);
  if (fn) fn(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  KESTRO_CURL_FN(curl_easy_strerror);
  return fn ? fn(code) : "libcurl is not loaded";
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  KESTRO_CURL_FN(curl_easy_pause);
  return fn ? fn(curl, bitmask) : CURLE_FAILED_INIT;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  KESTRO_CURL_FN(curl_slist_append);
  return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  KESTRO_CURL_FN(curl_slist_free_all);
  if (fn) fn(list);
}

CURLM* curl_multi_init() {
  KESTRO_CURL_FN(curl_multi_init);
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  KESTRO_CURL_FN(curl_multi_setopt);
  if (!fn) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode rc = kestro::forwardOption(fn, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  KESTRO_CURL_FN(curl_multi_add_handle);
  return fn ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  KESTRO_CURL_FN(curl_multi_remove_handle);
  return fn ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  KESTRO_CURL_FN(curl_multi_cleanup);
  return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  KESTRO_CURL_FN(curl_multi_info_read);
  return fn ? fn(multi, left) : nullptr;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t fd, int events, int* running) {
  KESTRO_CURL_FN(curl_multi_socket_action);
  return fn ? fn(multi, fd, events, running) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
