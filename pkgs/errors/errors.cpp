#include "pkgs/errors/errors.h"

#include <boost/stacktrace.hpp>

namespace errors {

struct Error::Rep {
  std::string message;
  Error cause;
  // Set only on a stack wrapper; the wrapper's text is its cause's text.
  std::shared_ptr<const boost::stacktrace::stacktrace> stack;
};

namespace {
const std::string kEmpty;
constexpr std::size_t kMaxFrames = 32;
}  // namespace

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), Error(), nullptr})) {}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::HasStack() const { return rep_ && rep_->stack; }

std::vector<Frame> Error::StackTrace() const {
  std::vector<Frame> frames;
  if (!HasStack()) return frames;
  for (const auto& f : *rep_->stack) {
    frames.push_back(Frame{f.name(), f.source_file(), static_cast<int>(f.source_line())});
  }
  return frames;
}

std::string Error::Detailed() const {
  if (!rep_) return "";
  // A wrapper prints its cause in the cause's own detailed form first.
  std::string out = HasStack() ? rep_->cause.Detailed() : message();
  for (const Frame& f : StackTrace()) {
    out += fmt::format("\n{}\n\t{}:{}", f.function, f.file, f.line);
  }
  return out;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  Error err;
  err.rep_ = std::make_shared<const Error::Rep>(
      Error::Rep{fmt::format("{}: {}", context, cause.message()), cause, nullptr});
  return err;
}

Error Trace(const Error& err, int skip) {
  if (!err || err.HasStack()) return err;
  // Skip this function's own frame and the capture's.
  auto stack = std::make_shared<const boost::stacktrace::stacktrace>(1 + skip, kMaxFrames);
  Error wrapped;
  wrapped.rep_ = std::make_shared<const Error::Rep>(Error::Rep{err.message(), err, stack});
  return wrapped;
}

}  // namespace errors
