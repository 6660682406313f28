/*
 * Decides whether a request may reach the server. The Host must be listed, any Origin must match
 * it, and a secret must arrive as a "token" query parameter, the session cookie, or a Bearer
 * header. StripCredentials removes those same credentials from the request.
 */
#include "pkgs/serve/access.h"

#include <algorithm>
#include <cctype>

#include "pkgs/serve/serve.h"

namespace serve::access {
namespace {

using api::http::field;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // ASCII case folding via tolower on unsigned char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares without stopping at the first difference, so timing does not
// tell how much of a guess was right.
bool SameSecret(std::string_view given, std::string_view secret) {
  // An empty secret never matches, so with no secret set every credential is rejected.
  if (given.size() != secret.size() || secret.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) diff |= given[i] ^ secret[i];
  return diff == 0;
}

// Calls `each(name, value)` for the "a=b" parts of a list split at `sep`.
template <typename F>
void ForEachPair(std::string_view list, char sep, F each) {
  while (!list.empty()) {
    auto cut = list.find(sep);
    std::string_view part = list.substr(0, cut);
    list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    auto eq = part.find('=');
    // Parts without '=' are skipped; names and values are trimmed but not URL-decoded.
    if (eq == std::string_view::npos) continue;
    each(Trim(part.substr(0, eq)), Trim(part.substr(eq + 1)));
  }
}

std::string_view Query(const api::Request& request) {
  std::string_view target = View(request.target());
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool HostAllowed(std::string_view host, const Expected& expected) {
  return std::any_of(expected.hosts.begin(), expected.hosts.end(),
                     [&](const std::string& allowed) { return EqualsIgnoreCase(host, allowed); });
}

}  // namespace

Decision Check(const api::Request& request, const Expected& expected) {
  std::string_view host = View(request[field::host]);
  // Host is checked first, so a wrong host is forbidden even with a valid secret.
  if (!HostAllowed(host, expected)) return {Verdict::kForbidden};
  if (request.count(field::origin) > 0) {
    std::string same_origin = "http://" + std::string(host);
    if (!EqualsIgnoreCase(View(request[field::origin]), same_origin)) return {Verdict::kForbidden};
  }

  bool by_query = false, by_other = false;
  ForEachPair(Query(request), '&', [&](std::string_view name, std::string_view value) {
    if (name == "token" && SameSecret(value, expected.secret)) by_query = true;
  });
  ForEachPair(View(request[field::cookie]), ';',
              [&](std::string_view name, std::string_view value) {
                if (name == kCookieName && SameSecret(value, expected.secret)) by_other = true;
              });
  std::string_view auth = Trim(View(request[field::authorization]));
  // Seven characters cover "Bearer ", and the size check requires something after it.
  if (auth.size() > 7 && EqualsIgnoreCase(auth.substr(0, 7), "Bearer ") &&
      SameSecret(Trim(auth.substr(7)), expected.secret)) {
    by_other = true;
  }
  // The second value is true only when the token came in the query, which wins over a cookie or
  // header.
  if (by_query) return {Verdict::kAllow, true};
  if (by_other) return {Verdict::kAllow, false};
  return {Verdict::kUnauthorized};
}

void StripCredentials(api::Request& request) {
  request.erase(field::cookie);
  request.erase(field::authorization);
  std::string_view target = View(request.target());
  auto q = target.find('?');
  if (q == std::string_view::npos) return;
  // Every other part of the query stays exactly as it was.
  std::string kept;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Drops empty parts and every part named "token", so "/a?x=1&token=s&&y" becomes "/a?x=1&y".
    if (part.empty() || part.substr(0, part.find('=')) == "token") continue;
    kept += (kept.empty() ? "" : "&") + std::string(part);
  }
  std::string stripped(target.substr(0, q));
  // With nothing kept the '?' goes too, so "/a?token=s" becomes "/a".
  if (!kept.empty()) stripped += "?" + kept;
  request.target(stripped);
}

std::string SessionCookie(const std::string& secret) {
  // The cookie is sent on every path, hidden from scripts and withheld from cross-site requests.
  return std::string(kCookieName) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace serve::access
