/*
 * Funnels the operator's text through mutex_, with statusShown_ remembering whether a status line
 * was left open. line closes such a line before it prints, and result ends it. Streams from
 * lineStream collect characters until a newline and then call line, so their output follows the
 * same lock and the same rule.
 */
#include "cli/operator_output.hpp"

#include <streambuf>

namespace vantorick {
namespace {

// Hands each complete line to the output.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(OperatorOutput& output) : output_(output) {}

 protected:
  // The buffer sets no put area, so single characters arrive here too. Text without a newline
  // stays in pending_, even across a flush. For eof, not_eof reports success, since eof itself
  // would mean failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::to_char_type(c) == '\n') {
      output_.line(pending_);
      pending_.clear();
    } else {
      pending_.push_back(traits_type::to_char_type(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    // Sent through overflow so that newlines inside a block split it: "a\nb" emits "a" and keeps
    // "b".
    for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
    return count;
  }

 private:
  OperatorOutput& output_;
  std::string pending_;
};

class LineStream : public std::ostream {
 public:
  // The base is constructed before buffer_ exists, so it starts with a null buffer. rdbuf then
  // attaches the real one and clears the error state the null buffer caused.
  explicit LineStream(OperatorOutput& output) : std::ostream(nullptr), buffer_(output) {
    rdbuf(&buffer_);
  }

 private:
  LineBuffer buffer_;
};

}  // namespace

OperatorOutput::OperatorOutput(std::ostream& out, std::ostream& err, TerminalInfo terminal,
                               bool statusLine)
    : out_(out), err_(err), terminal_(terminal), progress_(out, err, terminal, statusLine) {}

// Both references name discard_, which has no buffer, so status and progress output vanishes while
// line goes to the callback.
OperatorOutput::OperatorOutput(std::function<void(const std::string&)> lines)
    : lines_(std::move(lines)),
      out_(discard_),
      err_(discard_),
      terminal_{},
      progress_(discard_, discard_, terminal_, false) {}

void OperatorOutput::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The callback runs with mutex_ held, and the mutex is not recursive: calling back into line or
  // status from it would deadlock.
  if (lines_) {
    lines_(text);
    return;
  }
  if (statusShown_) {
    err_ << '\n';
    statusShown_ = false;
  }
  err_ << text << std::endl;
  err_.clear();  // a failed write (a closed pipe) never ends the command
}

void OperatorOutput::status(const MinerSnapshot& snapshot, const std::string& suffix) {
  std::lock_guard lock(mutex_);
  printStatusLine(snapshot, suffix, out_, terminal_);
  // Stream error bits stick, so without this one failed write would silence all later ones.
  out_.clear();
  statusShown_ = true;
}

void OperatorOutput::buildProgress(const DatasetBuildProgress& progress) {
  std::lock_guard lock(mutex_);
  progress_(progress);
  if (terminal_.isTerminal) statusShown_ = true;
}

void OperatorOutput::result(const std::string& text) {
  std::lock_guard lock(mutex_);
  out_ << '\n' << text << std::endl;
  out_.clear();
  statusShown_ = false;
}

void OperatorOutput::write(const std::function<void(std::ostream& out, std::ostream& err)>& write) {
  std::lock_guard lock(mutex_);
  // Also runs under mutex_, so the function must use the two streams it is given and not this
  // object's own methods.
  write(out_, err_);
  out_.clear();
  err_.clear();
}

std::ostream& OperatorOutput::lineStream() {
  std::lock_guard lock(streamsMutex_);
  // The vector holds pointers, so references returned earlier stay valid when it grows.
  return *streams_.emplace_back(std::make_unique<LineStream>(*this));
}

}  // namespace vantorick
