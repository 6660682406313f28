/*
 * Keeps the report scope: user email and the newest breadcrumbs behind one mutex, and a per-thread
 * request set by RequestScope.
 */
#include "pkgs/safe/scope.h"

#include <mutex>
#include <random>

namespace safe {
namespace {

constexpr size_t kMaxBreadcrumbs = 100;

std::mutex g_mu;  // guards g_user and g_breadcrumbs
std::string g_user;
std::deque<Breadcrumb> g_breadcrumbs;

thread_local std::optional<RequestInfo> t_request;

}  // namespace

void SetUserEmail(const std::string& email) {
  std::lock_guard lock(g_mu);
  g_user = email;
}

std::string UserEmail() {
  std::lock_guard lock(g_mu);
  return g_user;
}

void AddBreadcrumb(Breadcrumb crumb) {
  std::lock_guard lock(g_mu);
  // The oldest breadcrumbs are dropped first once there are more than 100.
  g_breadcrumbs.push_back(std::move(crumb));
  while (g_breadcrumbs.size() > kMaxBreadcrumbs) g_breadcrumbs.pop_front();
}

// The previous request is saved and put back on destruction, so nested scopes unwind correctly on
// one thread.
RequestScope::RequestScope(RequestInfo request) : previous_(std::move(t_request)) {
  t_request = std::move(request);
}

RequestScope::~RequestScope() { t_request = std::move(previous_); }

namespace scope {

std::deque<Breadcrumb> Breadcrumbs() {
  std::lock_guard lock(g_mu);
  return g_breadcrumbs;
}

std::optional<RequestInfo>& CurrentRequest() { return t_request; }

std::string NewEventId() {
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard lock(mu);
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    // Eight draws, each emitting four bytes low byte first as two hex characters apiece, give 64
    // characters.
    unsigned v = device();
    for (int j = 0; j < 4; ++j, v >>= 8) {
      id += kHex[(v >> 4) & 0xf];
      id += kHex[v & 0xf];
    }
  }
  return id;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  // Whole seconds in UTC; fractions of the time point are dropped.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace scope
}  // namespace safe
