// The standard binder behind ParseBody.
#include <algorithm>
#include <cctype>

#include "pkgs/api/api.h"
#include "pkgs/api/url.h"

namespace api {
namespace {

using ordered_json = nlohmann::ordered_json;

// "Application/JSON; charset=utf-8" -> "application/json".
std::string MediaType(std::string_view content_type) {
  // find returns npos when there is no ';', and substr(0, npos) then keeps the whole string.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) {
    type.remove_suffix(1);
  }
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) {
    type.remove_prefix(1);
  }
  // A missing header yields "", which BindBody rejects as an unsupported type whenever a body is
  // present.
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return lower;
}

// Query and form values bind as texts; a repeated key keeps its first value.
void AddPairs(ordered_json& into, std::string_view encoded) {
  // The first-value rule holds only within this encoded string, so a query key still overwrites a
  // path parameter of the same name: with "/info/a?addr=q&addr=r", addr ends as "q".
  ordered_json seen = ordered_json::object();
  for (auto& [key, value] : url::ParsePairs(encoded)) {
    if (seen.contains(key)) continue;
    seen[key] = true;
    into[key] = value;
  }
}

// An empty body binds nothing, whatever the Content-Type, so a bodiless POST needs no media type.
errors::Error BindBody(ordered_json& into, const Request& request) {
  const std::string& body = request.body();
  if (body.empty()) return {};
  auto header = request[http::field::content_type];
  std::string type = MediaType(std::string_view(header.data(), header.size()));
  // Accepts application/json and any structured-suffix type such as application/problem+json.
  if (type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"))) {
    // Parsing without exceptions: malformed input gives a discarded value instead of throwing.
    ordered_json parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return errors::Error("invalid JSON body");
    // A literal null body binds nothing and is not an error.
    if (parsed.is_null()) return {};
    if (!parsed.is_object()) {
      return errors::Errorf("JSON body is a {}, not an object", parsed.type_name());
    }
    // Top-level body keys overwrite path and query values of the same name; nested values are
    // copied whole.
    for (auto& [key, value] : parsed.items()) into[key] = value;
    return {};
  }
  if (type == "application/x-www-form-urlencoded") {
    AddPairs(into, body);
    return {};
  }
  return errors::Errorf("unsupported media type \"{}\"", type);
}

}  // namespace

// Sources bind in order (path parameters, then the query for GET, DELETE and HEAD only, then the
// body), and each later source overwrites keys from earlier ones.
errors::Result<ordered_json> BindRequest(const Context& c) {
  ordered_json bound = ordered_json::object();
  for (const auto& [name, value] : c.Params()) bound[name] = value;
  const Request& request = c.request();
  auto method = request.method();
  if (method == http::verb::get || method == http::verb::delete_ || method == http::verb::head) {
    std::string_view target(request.target().data(), request.target().size());
    AddPairs(bound, url::TargetQuery(target));
  }
  // Trace adds a stack, so every bind failure reaches the caller with HasStack true.
  if (auto err = BindBody(bound, request)) return errors::Trace(err);
  return bound;
}

}  // namespace api
