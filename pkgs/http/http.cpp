/*
 * Sends HTTP requests through libcurl, one easy handle per call, and builds the user agent string.
 * Do merges the client's default headers with the request's and sets the method, body, proxy and
 * timeout options. The body and lower-cased headers are collected through the two write callbacks
 * into a Response, and only a transport failure becomes an error.
 */
#include "pkgs/http/http.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "pkgs/helper/version.h"

namespace http {
namespace {

// curl_global_init must run before any handle is made; every Client constructor calls this.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Lines without a colon, such as the status line and the blank end line, are skipped. A repeated
// name keeps its last value, and with redirects followed the headers of every response land in the
// same map.
size_t AppendHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

std::optional<std::string> KernelRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

#ifdef __APPLE__
constexpr const char* kOsName = "macOS";
#else
constexpr const char* kOsName = "Linux";
#endif

}  // namespace

// For example ("Linux", "6.1.0") gives "Linux 6.1.0; amd64" and a missing release gives "unknown";
// the architecture is fixed text.
std::string PlatformText(const std::string& os_name, const std::optional<std::string>& release) {
  return os_name + " " + release.value_or("unknown") + "; amd64";
}

std::string CurrentUserAgent() {
  return std::string(helper::ProductName) + "/" + std::string(helper::DisplayVersion) + " (" +
         PlatformText(kOsName, KernelRelease()) + ")";
}

Client::Client(ClientOptions options) : options_(std::move(options)) { InitCurlOnce(); }

errors::Result<Response> Client::Do(const Request& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errors::Error("curl: cannot create a handle");
  CURL* h = curl.get();
  Response response;
  curl_slist* headers = nullptr;
  std::map<std::string, std::string> all = options_.headers;
  // Request headers replace client defaults that use the same key.
  for (const auto& [k, v] : request.headers) all[k] = v;
  for (const auto& [k, v] : all) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty Expect avoids curl's 100-continue pause for larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // NOBODY keeps curl from waiting for a body that a HEAD reply never sends.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    // curl reads the body in place rather than copying it, so it must outlive curl_easy_perform,
    // which the const reference ensures. The explicit size also makes an empty POST send a
    // zero-length body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, not even from the environment
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // NOSIGNAL keeps timeouts from relying on signals, which matters when several threads use
  // clients.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  if (options_.unix_socket)
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The error buffer holds curl's detailed message when filled; otherwise the generic text for
    // the code is used.
    return errors::Errorf("{} \"{}\": {}", request.method, request.url,
                          error_text[0] ? error_text : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Client BuildRestClient(ClientOptions options) {
  options.headers["User-Agent"] = CurrentUserAgent();
  return Client(std::move(options));
}

}  // namespace http
