// The middleware layers: recovery, crash reporting, request logging.
#include <fmt/format.h>

#include <cstdio>

#include "pkgs/api/api.h"
#include "pkgs/safe/safe.h"

namespace api {
namespace {

constexpr size_t kMaxStackBytes = 4096;

std::string StackText(const errors::Error& err) {
  std::string text;
  for (const auto& frame : err.StackTrace()) {
    text += fmt::format("{}\n\t{}:{}\n", frame.function, frame.file, frame.line);
    if (text.size() >= kMaxStackBytes) break;
  }
  if (text.size() > kMaxStackBytes) text.resize(kMaxStackBytes);
  return text;
}

bool IsCredentialHeader(http::field field) {
  return field == http::field::authorization || field == http::field::cookie ||
         field == http::field::proxy_authorization;
}

// What a crash report says about the request. The body and credentials stay
// out: bodies carry sign-in passwords on their way to the account service.
safe::RequestInfo DescribeRequest(const Request& request) {
  safe::RequestInfo info;
  info.method = std::string(request.method_string());
  info.url = std::string(request.target());
  for (const auto& header : request) {
    if (IsCredentialHeader(header.name())) continue;
    info.headers[std::string(header.name_string())] = std::string(header.value());
  }
  return info;
}

}  // namespace

Middleware Recover(const Router& router) {
  return [&router](Handler next) -> Handler {
    return [&router, next](Context& c) -> HandlerError {
      try {
        return next(c);
      } catch (...) {
        errors::Error failure = errors::Trace(safe::CurrentExceptionError());
        router.Log(fmt::format("[PANIC RECOVER] {} {}\n", failure.message(), StackText(failure)));
        return failure;  // not an HTTP error: 500
      }
    };
  };
}

Middleware CrashReport() {
  return [](Handler next) -> Handler {
    return [next](Context& c) -> HandlerError {
      safe::RequestScope scope(DescribeRequest(c.request()));
      try {
        return next(c);
      } catch (...) {
        safe::CaptureError(errors::Trace(safe::CurrentExceptionError()));
        return {};  // swallowed: without a reply the request ends as an empty 200
      }
    };
  };
}

Middleware RequestLogger(LogOutput output) {
  if (!output) {
    output = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  return [output](Handler next) -> Handler {
    return [output, next](Context& c) -> HandlerError {
      c.HandleError(next(c));  // settle the final status first
      unsigned status = c.Committed() ? c.response().result_int() : 200;
      if (status >= 400) {
        std::string uri(c.request().target());
        safe::AddBreadcrumb(
            {.category = "log",
             .level = "error",
             .message = fmt::format("request error: uri({}) status({})", uri, status)});
        output(fmt::format("REQUEST ERROR: uri: {}, status: {}\n", uri, status));
      }
      return {};
    };
  };
}

}  // namespace api
