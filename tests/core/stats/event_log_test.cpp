/*
 * Tests JSONLEventWriter against real files, pipes, devices and kernel locks, in a fresh temporary
 * directory for each test. Events go in through write; the tests then read the file back or look
 * at how trouble is reported: failure() for the current error, dropped() for the running count and
 * the diagnostics stream for messages. Where the kernel can produce a fault, it does, as with
 * /dev/full or a file size limit. Where time matters, FakeDisk replaces the write call and the
 * clock through EventLogIO. The rotation tests move the file away first and call reopen
 * afterwards.
 */
#include "core/stats/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vantorick {
namespace {

using nlohmann::json;

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorick-events-XXXXXX");
    directory_ = mkdtemp(pattern.data());
  }
  // Runs after a failed ASSERT too, and removes FIFOs and subdirectories along with the files.
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string path(const char* name) const { return (directory_ / name).string(); }

  static std::string contents(const std::string& file) {
    // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
    // comparison and not as an exception.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Counts line breaks, so an unfinished last line is not counted: "a\nb" gives 1.
  static std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::filesystem::path directory_;
  const std::string session_ = "7F0B3C0E-8F3A-4C55-9D6E-2B1A0C9D8E7F";
};

TEST_F(EventLogTest, WithoutAPathEverythingIsDropped) {
  std::ostringstream diagnostics;
  // No path means logging is switched off, which is neither a failure nor worth a message.
  JSONLEventWriter writer(std::nullopt, diagnostics);
  writer.write(MinerEvent(session_, "session_started", {}));
  EXPECT_FALSE(writer.failure().has_value());
  EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(EventLogTest, LinesAreCompleteJSONAppendedToExistingContent) {
  const auto file = path("events.jsonl");
  // The temporary stream is flushed and closed at the end of this statement, so the text is in the
  // file before the writer opens it.
  std::ofstream(file) << "earlier line\n";
  std::ostringstream diagnostics;
  {
    JSONLEventWriter writer(file, diagnostics);
    // The line break inside the message has to be escaped in the output. Written raw, it would
    // split the event and make the line count below 4.
    writer.write(MinerEvent(session_, "statistics_sample", {{"message", "one\ntwo"}}));
    // The byte 0xFF never occurs in UTF-8. The writer must neither throw nor drop the event, but
    // put U+FFFD (the bytes EF BF BD) in its place.
    writer.write(MinerEvent(session_, "error", {{"message", std::string("bad \xff byte")}}));
    EXPECT_FALSE(writer.failure().has_value());
  }
  const std::string text = contents(file);
  // One earlier line and two events.
  ASSERT_EQ(lineCount(text), 3u);
  EXPECT_TRUE(text.starts_with("earlier line\n"));
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  // Reads over the earlier line, which is not JSON, so that line now holds the first event.
  std::getline(lines, line);
  const json first = json::parse(line);
  EXPECT_EQ(first["schemaVersion"], 1);
  EXPECT_EQ(first["sessionID"], session_);
  EXPECT_EQ(first["type"], "statistics_sample");
  EXPECT_EQ(first["fields"]["message"], "one\ntwo");
  EXPECT_TRUE(parseISODate(first["timestamp"].get<std::string>()).has_value());
  // The five keys checked above and no others: a new top-level key has to be added here on
  // purpose.
  EXPECT_EQ(first.size(), 5u);
  std::getline(lines, line);
  EXPECT_EQ(json::parse(line)["fields"]["message"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(EventLogTest, NewFileIsPrivateToTheOwner) {
  const auto file = path("private.jsonl");
  std::ostringstream diagnostics;
  JSONLEventWriter writer(file, diagnostics);
  // The keyword struct is needed because the function stat hides the type of the same name.
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(EventLogTest, UnusablePathsReportOnceAndDropEvents) {
  // Nobody opens this FIFO for reading. A plain blocking open for writing would hang here until a
  // reader came, so the writer has to give up instead.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The paths fail at different points: the missing parent directory already stops the open, while
  // /dev/full opens normally and answers each write with ENOSPC.
  for (const std::string& file : {path("missing/events.jsonl"), std::string("/dev/full"),
                                  path("fifo"), directory_.string()}) {
    std::ostringstream diagnostics;
    JSONLEventWriter writer(file, diagnostics);
    writer.write(MinerEvent(session_, "session_started", {}));
    // The second event must not add a second message, which the line count of 1 below checks.
    writer.write(MinerEvent(session_, "session_ended", {}));
    EXPECT_TRUE(writer.failure().has_value()) << file;
    EXPECT_EQ(lineCount(diagnostics.str()), 1u) << file << ": " << diagnostics.str();
    EXPECT_TRUE(diagnostics.str().starts_with("vantorick event log: ")) << diagnostics.str();
  }
}

// Log shippers read from a FIFO or a character device: both are accepted. A FIFO whose reader
// goes away fails the writer with one message, and the process lives on.
TEST_F(EventLogTest, PipesAndCharacterDevicesAreAccepted) {
  {
    std::ostringstream diagnostics;
    JSONLEventWriter writer("/dev/null", diagnostics);
    writer.write(MinerEvent(session_, "session_started", {}));
    EXPECT_FALSE(writer.failure().has_value()) << writer.failure()->message();
    EXPECT_EQ(diagnostics.str(), "");
  }
  const auto fifo = path("events.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there first, as a log shipper is.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::ostringstream diagnostics;
  // The non-blocking open for reading returned at once although no writer existed yet. The writer
  // now finds a reader, which the FIFO in UnusablePathsReportOnceAndDropEvents lacks.
  JSONLEventWriter writer(fifo, diagnostics);
  ASSERT_FALSE(writer.failure().has_value()) << writer.failure()->message();
  writer.write(MinerEvent(session_, "session_started", {}));
  writer.write(MinerEvent(session_, "session_ended", {{"reason", "done"}}));
  EXPECT_FALSE(writer.failure().has_value());
  // Setting the flags to 0 turns O_NONBLOCK off, so read waits for data instead of failing with
  // EAGAIN.
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);  // the lines are already in the pipe
  std::string received;
  char buffer[4096];
  // A read from a pipe may return part of a line or several lines, so the loop goes on until two
  // line breaks have arrived. End of file or an error stops the test.
  while (lineCount(received) < 2) {
    const auto n = ::read(reader, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream lines(received);
  std::string line;
  for (const char* type : {"session_started", "session_ended"}) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(json::parse(line)["type"], type);
  }
  EXPECT_EQ(diagnostics.str(), "");
  ::close(reader);
  // With the last reader closed, this write meets a broken pipe. The second one has to be dropped
  // without another message.
  writer.write(MinerEvent(session_, "statistics_sample", {}));
  writer.write(MinerEvent(session_, "statistics_sample", {}));
  ASSERT_TRUE(writer.failure().has_value());
  EXPECT_EQ(*writer.failure(), std::errc::broken_pipe);
  EXPECT_EQ(lineCount(diagnostics.str()), 1u) << diagnostics.str();
  // Writing to a pipe without readers raises SIGPIPE, which by default ends the process. Had the
  // writer merely blocked the signal, it would still be pending here and strike once unblocked.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);  // nothing left to strike later
}

// A full disk, made real by a file size limit in a child process: the cut line is removed, the
// events after it are dropped and counted, with one message.
TEST_F(EventLogTest, ARealWriteFailureDropsWholeLinesWithOneMessage) {
  const auto file = path("limited.jsonl");
  // The size limit and the ignored signal change the whole process, so they are set in a child and
  // the other tests keep their own settings.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the write
    // fail with EFBIG, which the writer can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // With 60 x's, a 36-character session ID and the remaining keys, a line takes more than 150
    // but fewer than 300 bytes. The first fits whole and the second is cut at byte 300.
    const rlimit limit{300, 300};  // room for one line, not two
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::ostringstream diagnostics;
    JSONLEventWriter writer(file, diagnostics);
    // Five events, of which the first is written and the other four are dropped, as the exit check
    // expects.
    for (int i = 0; i < 5; ++i) {
      writer.write(MinerEvent(session_, "statistics_sample", {{"padding", std::string(60, 'x')}}));
    }
    // A failed EXPECT in the child would not reach the parent, so the result travels in the exit
    // status. _exit is used because exit would also run the handlers and flush the buffers copied
    // from the parent.
    const bool oneLine =
        lineCount(diagnostics.str()) == 1 && diagnostics.str().starts_with("vantorick event log: ");
    ::_exit(writer.failure().has_value() && oneLine && writer.dropped() == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal killed the child, in which case the exit status below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The line cut off by the limit is removed again: only whole lines remain.
  const std::string text = contents(file);
  EXPECT_EQ(lineCount(text), 1u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(json::accept(text.substr(0, text.size() - 1)));
}

// Holding the advisory lock elsewhere keeps the writer waiting: the kernel lists it as a
// blocked waiter on the file, and nothing reaches the file until the lock is released.
TEST_F(EventLogTest, WriterWaitsForTheAdvisoryLock) {
  const auto file = path("locked.jsonl");
  std::ostringstream diagnostics;
  JSONLEventWriter writer(file, diagnostics);
  // An flock belongs to the open file description, not to the process. This separate open
  // therefore conflicts with the writer's own descriptor even though both are in one process.
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(holder, &status), 0);
  // The write blocks while the lock is held, so it needs its own thread.
  std::thread emitter([&] { writer.write(MinerEvent(session_, "session_started", {})); });

  std::ostringstream inodeText;
  // /proc/locks shows a file as major:minor:inode followed by a space. With the colon and the
  // space around it, inode 123 does not match 1234 or 5123.
  inodeText << ':' << status.st_ino << ' ';
  const std::string inode = inodeText.str();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    // Opened anew in each round to get the current list. An arrow marks a waiter, which tells the
    // writer's entry from the holder's.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
          line.find(inode) != std::string::npos) {
        waiting = true;
      }
    }
    if (!waiting) std::this_thread::yield();
  }
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which ends the process.
  EXPECT_TRUE(waiting);
  EXPECT_EQ(contents(file), "");
  ::flock(holder, LOCK_UN);
  // The unlock has to come before the join, or the two threads would wait for each other for ever.
  emitter.join();
  ::close(holder);
  EXPECT_EQ(lineCount(contents(file)), 1u);
  EXPECT_FALSE(writer.failure().has_value());
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleaveLines) {
  const auto file = path("shared.jsonl");
  std::ostringstream diagnostics;
  // Two writers on one path, as two processes would have, and each is shared by two threads. This
  // covers both threads against threads and writer against writer.
  JSONLEventWriter first(file, diagnostics);
  JSONLEventWriter second(file, diagnostics);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Thread 0 sends 1000 a's through second, thread 1 sends 1001 b's through first, and so on.
      for (int i = 0; i < 200; ++i) {
        (t % 2 ? first : second)
            .write(MinerEvent(session_, "statistics_sample",
                              {{"padding", std::string(1000 + t, 'a' + t)}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(contents(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // parse throws on a line mixed from two events, which fails the test.
    const json event = json::parse(line);
    EXPECT_EQ(event["fields"]["padding"].get<std::string>().size() >= 1000, true);
    ++count;
  }
  // 4 threads times 200 events.
  EXPECT_EQ(count, 800);
  EXPECT_EQ(diagnostics.str(), "");
}

// A disk that fills up and frees again, with the time set by the test.
struct FakeDisk {
  bool full = false;
  bool partial = false;  // a full disk takes half of a line first
  int attempts = 0;      // lines tried while full
  // Set between the short write and the failure that follows it, so the two calls for one line
  // count as one attempt.
  bool halfWritten = false;
  // Moves only when a test adds to it.
  std::chrono::steady_clock::time_point now{};
  std::uint64_t droppedCalls = 0;

  // The callbacks keep a pointer to this object, so the disk has to outlive the writer. The tests
  // declare it first for that reason.
  EventLogIO io() {
    EventLogIO io;
    io.write = [this](int fd, const void* data, std::size_t size) -> ssize_t {
      if (!full) return ::write(fd, data, size);
      // For a 100-byte line the first call really writes 50 bytes and returns 50. The call for the
      // rest then fails, which leaves the writer with half a line to remove.
      if (partial && !halfWritten) {
        halfWritten = true;
        return ::write(fd, data, size / 2);
      }
      halfWritten = false;
      ++attempts;
      errno = ENOSPC;
      return -1;
    };
    io.now = [this] { return now; };
    io.dropped = [this] { ++droppedCalls; };
    return io;
  }
};

// Returns the event types in file order. A line that is not whole JSON makes parse throw, so this
// also checks that no fragment is left.
std::vector<std::string> eventTypes(const std::string& text) {
  std::vector<std::string> types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) types.push_back(json::parse(line)["type"]);
  return types;
}

// On the test's clock "two" fails at 0 s, "three" is dropped at 29 s, "four" is tried and fails at
// 30 s, "five" is dropped at 59 s and "six" is written at 60 s.
TEST_F(EventLogTest, AFullDiskDropsAndCountsEventsAndIsRetriedEvery30Seconds) {
  using std::chrono::seconds;
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "half a line written" : "nothing written");
    const auto file = path(partial ? "partial.jsonl" : "none.jsonl");
    FakeDisk disk;
    disk.partial = partial;
    std::ostringstream diagnostics;
    JSONLEventWriter writer(file, diagnostics, disk.io());
    writer.write(MinerEvent(session_, "one", {}));
    disk.full = true;
    writer.write(MinerEvent(session_, "two", {}));
    ASSERT_TRUE(writer.failure().has_value());
    EXPECT_EQ(*writer.failure(), std::errc::no_space_on_device);
    EXPECT_EQ(disk.attempts, 1);
    EXPECT_EQ(contents(file).back(), '\n');  // never half a line

    // Until 30 s have passed, events are dropped without touching the disk.
    disk.now += seconds(29);
    writer.write(MinerEvent(session_, "three", {}));
    EXPECT_EQ(disk.attempts, 1);
    disk.now += seconds(1);
    writer.write(MinerEvent(session_, "four", {}));  // tried, and still full
    EXPECT_EQ(disk.attempts, 2);
    disk.full = false;
    // The failed retry started a new wait of 30 s, so at 29 s "five" is dropped although the disk
    // has room again.
    disk.now += seconds(29);
    writer.write(MinerEvent(session_, "five", {}));
    EXPECT_EQ(disk.attempts, 2);
    EXPECT_EQ(lineCount(diagnostics.str()), 1u) << diagnostics.str();
    EXPECT_TRUE(diagnostics.str().starts_with("vantorick event log: ")) << diagnostics.str();

    disk.now += seconds(1);
    writer.write(MinerEvent(session_, "six", {}));
    writer.write(MinerEvent(session_, "seven", {}));
    EXPECT_FALSE(writer.failure().has_value());
    EXPECT_EQ(eventTypes(contents(file)), (std::vector<std::string>{"one", "six", "seven"}));
    // "two", "three", "four" and "five": failed attempts and events skipped during the wait count
    // alike.
    EXPECT_EQ(writer.dropped(), 4u);
    EXPECT_EQ(disk.droppedCalls, 4u);
    EXPECT_EQ(lineCount(diagnostics.str()), 2u) << diagnostics.str();
    EXPECT_NE(diagnostics.str().find("writing again; 4 events were dropped\n"), std::string::npos)
        << diagnostics.str();
  }
}

// Log rotation: the file renamed or deleted, reopen creates a new one at the same path.
TEST_F(EventLogTest, ReopenWritesToANewFileAtTheSamePath) {
  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "renamed" : "deleted");
    const auto file = path("rotated.jsonl");
    const auto old = path("rotated.jsonl.1");
    std::ostringstream diagnostics;
    JSONLEventWriter writer(file, diagnostics);
    writer.write(MinerEvent(session_, "before", {}));
    if (rename) {
      // The writer's descriptor follows the file to its new name, so without the reopen "after"
      // would land in the old file.
      std::filesystem::rename(file, old);
    } else {
      // Deleting removes only the name. The writer could go on writing to a file that nobody can
      // open any more.
      std::filesystem::remove(file);
    }
    writer.reopen();
    writer.write(MinerEvent(session_, "after", {}));
    EXPECT_EQ(eventTypes(contents(file)), std::vector<std::string>{"after"});
    if (rename) {
      EXPECT_EQ(eventTypes(contents(old)), std::vector<std::string>{"before"});
    }
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(writer.failure().has_value());
    EXPECT_EQ(writer.dropped(), 0u);
    EXPECT_EQ(diagnostics.str(), "");
    // The second round uses the same path and must start without a file. For the deleted case the
    // old name does not exist, and remove then just returns false.
    std::filesystem::remove(file);
    std::filesystem::remove(old);
  }
}

// Reopening applies the first open's checks, and gives a disabled or failing writer a fresh
// start.
TEST_F(EventLogTest, ReopenChecksThePathAgainAndRecovers) {
  // The parent directory does not exist yet, so the first open fails.
  const auto file = path("later/events.jsonl");
  std::ostringstream diagnostics;
  JSONLEventWriter writer(file, diagnostics);
  writer.write(MinerEvent(session_, "lost", {}));
  EXPECT_TRUE(writer.failure().has_value());
  EXPECT_EQ(writer.dropped(), 1u);
  std::filesystem::create_directory(path("later"));
  writer.reopen();
  writer.write(MinerEvent(session_, "kept", {}));
  EXPECT_FALSE(writer.failure().has_value());
  EXPECT_EQ(eventTypes(contents(file)), std::vector<std::string>{"kept"});

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // not a file, a pipe or a device
  writer.reopen();
  writer.write(MinerEvent(session_, "refused", {}));
  ASSERT_TRUE(writer.failure().has_value());
  EXPECT_EQ(*writer.failure(), std::errc::is_a_directory);
  // Reopening clears the failure but not the count: "lost" and "refused" make 2.
  EXPECT_EQ(writer.dropped(), 2u);
  EXPECT_EQ(lineCount(diagnostics.str()), 2u) << diagnostics.str();
}

// After a reopen a failing disk is tried with the next event, not 30 s later.
TEST_F(EventLogTest, ReopenRetriesAFailingWriteAtOnce) {
  const auto file = path("full.jsonl");
  FakeDisk disk;
  std::ostringstream diagnostics;
  JSONLEventWriter writer(file, diagnostics, disk.io());
  disk.full = true;
  writer.write(MinerEvent(session_, "lost", {}));
  disk.full = false;
  // The clock stands still in this test, so the wait of 30 s cannot have run out. "kept" gets
  // through because of the reopen alone.
  writer.reopen();
  writer.write(MinerEvent(session_, "kept", {}));
  EXPECT_FALSE(writer.failure().has_value());
  EXPECT_EQ(eventTypes(contents(file)), std::vector<std::string>{"kept"});
  EXPECT_EQ(writer.dropped(), 1u);
  EXPECT_EQ(lineCount(diagnostics.str()), 2u) << diagnostics.str();
}

// Rotation while other threads write: every event lands whole in one of the two files.
TEST_F(EventLogTest, ReopenWhileWritingLosesNoEvent) {
  const auto file = path("busy.jsonl");
  std::ostringstream diagnostics;
  JSONLEventWriter writer(file, diagnostics);
  std::atomic<int> written = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        writer.write(
            MinerEvent(session_, "statistics_sample", {{"padding", std::string(500, 'p')}}));
        // Counted after write has returned, so the main thread rotates once at least 200 events
        // have been handled.
        written.fetch_add(1);
      }
    });
  }
  while (written.load() < 200) std::this_thread::yield();
  // Until the reopen takes effect, lines go on into the renamed file through the open descriptor.
  // That is why the total of both files is compared and not the share of each.
  std::filesystem::rename(file, path("busy.jsonl.1"));
  writer.reopen();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(eventTypes(contents(file)).size() + eventTypes(contents(path("busy.jsonl.1"))).size(),
            600u);
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_EQ(diagnostics.str(), "");
}

}  // namespace
}  // namespace vantorick
