#include "base/evsource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "params/ptable.h"
#include "sockettest.h"

namespace {

// Runs body on a task thread and waits for the task to end.
void onTask(BodyTask::Body body, int ms = 20000) {
  auto done = BodyTask::launch(std::move(body));
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->wait(ms)) << "the task did not end";
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void put() { EXPECT_EQ(1, ::write(write, "x", 1)); }
};

// What the handlers saw; user points at one of these.
struct Seen {
  int calls = 0;
  uint32_t events = 0;
  int verdict = 0;
  EventSource** destroyOnCall = nullptr;
};

int recordingHandler(EventSource* source, uint32_t events) {
  auto* seen = static_cast<Seen*>(source->user);
  ++seen->calls;
  seen->events = events;
  char drain[16];
  while (read(source->fd, drain, sizeof drain) > 0) {
  }
  if (seen->destroyOnCall) EventSource::destroy(seen->destroyOnCall);
  return seen->verdict;
}

// The descriptor is still in the epoll set.
bool registered(int epollFd, int fd) {
  struct epoll_event ev = {};
  return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0 || errno != ENOENT;
}

}  // namespace

TEST(EventSource, NullRecordIsRefused) {
  EventSource* none = nullptr;
  EventSource::destroy(&none);
  EventSource::destroy(nullptr);
  EventSource::setHandler(nullptr, recordingHandler);
  char byte = 0;
  struct iovec piece = {&byte, 1};
  struct sockaddr_in address;
  const int results[] = {
      EventSource::enableRead(nullptr),
      EventSource::enableWrite(nullptr),
      EventSource::disableRead(nullptr),
      EventSource::disableWrite(nullptr),
      EventSource::dispatch(nullptr, EPOLLIN),
      EventSource::poll(nullptr, 0),
      EventSource::readFull(nullptr, &byte, 1, 10),
      EventSource::writeAll(nullptr, &byte, 1, 10),
      EventSource::writev(nullptr, &piece, 1),
  };
  for (int result : results) EXPECT_EQ(-1, result);
  EXPECT_FALSE(EventSource::isTls(nullptr));
  EXPECT_EQ(0, EventSource::peerAddress(nullptr, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

TEST(EventSource, ReadinessReachesTheHandlerOnlyWhileEnabled) {
  onTask([](BodyTask* task) {
    Pipe pipe;
    Seen seen;
    EventSource* source = EventSource::create(task->epollFd(), task, nullptr, pipe.read, &seen);
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(source, source->EventRecord::owner) << "the context is the record itself";
    EXPECT_EQ(pipe.read, source->fd);
    EXPECT_EQ(0u, source->events);
    EventSource::setHandler(source, recordingHandler);

    pipe.put();
    EXPECT_EQ(0, EventSource::poll(source, 30)) << "registered without event bits";
    EXPECT_EQ(0, seen.calls);

    ASSERT_EQ(0, EventSource::enableRead(source));
    EXPECT_EQ(static_cast<uint32_t>(EPOLLIN | EPOLLHUP), source->events);
    EXPECT_EQ(1, EventSource::poll(source, 1000));
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(static_cast<uint32_t>(EPOLLIN), seen.events);
    EXPECT_EQ(static_cast<uint32_t>(EPOLLIN), source->lastEvents);

    ASSERT_EQ(0, EventSource::disableRead(source));
    EXPECT_EQ(static_cast<uint32_t>(EPOLLHUP), source->events);
    pipe.put();
    EXPECT_EQ(0, EventSource::poll(source, 30));
    EXPECT_EQ(1, seen.calls);

    // A handler below 0 fails the source; poll then reports the state.
    ASSERT_EQ(0, EventSource::enableRead(source));
    seen.verdict = -5;
    EXPECT_EQ(-1, EventSource::poll(source, 1000));
    EXPECT_EQ(-1, source->state);

    EventSource::destroy(&source);
    EXPECT_EQ(nullptr, source);
    EXPECT_FALSE(registered(task->epollFd(), pipe.read));

    // A descriptor that epoll refuses gives no record.
    EXPECT_EQ(nullptr, EventSource::create(task->epollFd(), task, nullptr, -1, nullptr));
  });
}

TEST(EventSource, ErrorEventFailsTheSourceAndLeavesTheSet) {
  onTask([](BodyTask* task) {
    Pipe pipe;
    close(pipe.read);
    pipe.read = -1;
    Seen seen;
    // The write end of a pipe without reader reports an error whatever bits are asked for.
    EventSource* source = EventSource::create(task->epollFd(), task, nullptr, pipe.write, &seen);
    ASSERT_NE(nullptr, source);
    EventSource::setHandler(source, recordingHandler);
    EXPECT_EQ(1, task->poll(1000)) << "Task::poll counts the event";
    EXPECT_EQ(-1, source->state);
    EXPECT_EQ(0, seen.calls) << "an error event does not reach the handler";
    EXPECT_FALSE(registered(task->epollFd(), pipe.write)) << "the descriptor left the owner's epoll set";
    EXPECT_EQ(-1, EventSource::poll(source, 30)) << "nothing more is reported; the source stays failed";
    EventSource::destroy(&source);

    // The same through the callback directly.
    Pipe other;
    EventSource* direct = EventSource::create(task->epollFd(), task, nullptr, other.read, &seen);
    ASSERT_NE(nullptr, direct);
    EXPECT_EQ(-1, EventSource::dispatch(direct, EPOLLERR | EPOLLIN));
    EXPECT_EQ(-1, direct->state);
    EXPECT_EQ(0, seen.calls);
    EXPECT_FALSE(registered(task->epollFd(), other.read));
    EventSource::destroy(&direct);
  });
}

TEST(EventSource, HandlersDestroyingRecordsOfTheirOwnBatch) {
  onTask([](BodyTask* task) {
    // Two readable records in one batch; whichever runs first destroys the other, which must then not run.
    Pipe first, second;
    Seen seenFirst, seenSecond;
    EventSource* a = EventSource::create(task->epollFd(), task, nullptr, first.read, &seenFirst);
    EventSource* b = EventSource::create(task->epollFd(), task, nullptr, second.read, &seenSecond);
    ASSERT_TRUE(a && b);
    seenFirst.destroyOnCall = &b;
    seenSecond.destroyOnCall = &a;
    for (EventSource* s : {a, b}) {
      EventSource::setHandler(s, recordingHandler);
      EventSource::enableRead(s);
    }
    first.put();
    second.put();
    EXPECT_EQ(2, task->poll(1000));
    EXPECT_EQ(1, seenFirst.calls + seenSecond.calls);
    EXPECT_TRUE((a == nullptr) != (b == nullptr));

    // A handler that destroys its own record.
    EventSource** survivor = a ? &a : &b;
    (a ? seenFirst : seenSecond).destroyOnCall = survivor;
    (a ? first : second).put();
    EXPECT_EQ(1, task->poll(1000));
    EXPECT_EQ(nullptr, *survivor);
    EXPECT_FALSE(registered(task->epollFd(), first.read));
    EXPECT_FALSE(registered(task->epollFd(), second.read));
  });
}

// Another task destroys records while their owner dispatches them without pause: memory stays valid (the
// sanitizer builds check), no handler runs after its record's destroy returned, and nothing is left over.
TEST(EventSource, RecordsDestroyedByAnotherTaskWhileTheOwnerPolls) {
  constexpr int kRecords = 600;
  constexpr int kLive = 12;
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<EventSource*> handedOver;
    bool ownerDone = false;
    std::atomic<bool> destroyed[kRecords] = {};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    std::atomic<int> destroyedCount{0};
    int fds[kRecords];
    int dispatched[kRecords] = {};  // by the owner
  } shared;

  struct Slot {
    Shared* shared;
    int index;
  };
  static Slot slots[kRecords];
  for (int i = 0; i < kRecords; ++i) slots[i] = {&shared, i};

  auto handler = [](EventSource* source, uint32_t) -> int {
    auto* slot = static_cast<Slot*>(source->user);
    Shared* shared = slot->shared;
    if (shared->destroyed[slot->index].load()) ++shared->lateCalls;
    // Handed over once dispatched a few times, so that it goes on being dispatched while it is destroyed.
    if (++shared->dispatched[slot->index] == 3) {
      std::lock_guard<std::mutex> held(shared->lock);
      shared->handedOver.push_back(source);
      shared->changed.notify_all();
    }
    // Now and then a handler that takes a while, so that destroys meet running handlers.
    if (shared->calls.fetch_add(1) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    return 0;
  };

  auto destroyer = BodyTask::launch([&](BodyTask*) {
    for (int done = 0; done < kRecords; ++done) {
      EventSource* source = nullptr;
      {
        std::unique_lock<std::mutex> held(shared.lock);
        shared.changed.wait(held, [&] { return !shared.handedOver.empty(); });
        source = shared.handedOver.front();
        shared.handedOver.pop_front();
      }
      auto* slot = static_cast<Slot*>(source->user);
      int index = slot->index;
      EventSource::destroy(&source);
      shared.destroyed[index] = true;
      close(shared.fds[index]);
      ++shared.destroyedCount;
    }
  });
  ASSERT_TRUE(destroyer);

  onTask([&](BodyTask* task) {
    int created = 0;
    int live = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((created < kRecords || live > 0) && std::chrono::steady_clock::now() < deadline) {
      while (created < kRecords && live < kLive) {
        // Always readable: the counter is never read.
        int fd = eventfd(1, EFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        shared.fds[created] = fd;
        EventSource* source = EventSource::create(task->epollFd(), task, nullptr, fd, &slots[created]);
        ASSERT_NE(nullptr, source);
        EventSource::setHandler(source, handler);
        EventSource::enableRead(source);
        ++created;
        ++live;
      }
      task->poll(1);
      live = created - shared.destroyedCount.load();
    }
  });
  ASSERT_TRUE(destroyer->wait(20000));
  EXPECT_EQ(kRecords, shared.destroyedCount.load());
  EXPECT_EQ(0, shared.lateCalls.load()) << "a handler ran after its record was destroyed";
  EXPECT_GT(shared.calls.load(), kRecords);
}

// A task that takes a device away from its owner destroys the owner's record of it from inside a handler of its
// own (so without waiting for the owner's dispatch of that record) and then closes the descriptor, whose number
// the next file opened takes over. When the owner is meanwhile handling an error of the record, its removal from
// the set must not reach that next file (the thread sanitizer build sees the close and the removal unordered).
TEST(EventSource, AnErrorHandledWhileAnotherTaskDestroysTheRecordSparesTheNextFileOfItsNumber) {
  constexpr int kRounds = 1500;
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    Task* owner = nullptr;
    EventSource* pending = nullptr;  // the round's failing record, until the owner's leader hands it over
    EventSource* handed = nullptr;
    bool takenUp = false;
    bool finished = false;
    std::vector<int> successors;  // files the destroyer put into the owner's set after each close
    std::vector<EventSource*> successorRecords;
  } shared;

  // The leader is ready before the failing record, so it runs first in the owner's batch: it hands the other one
  // over and returns once the destroyer has it, and the owner goes on to the error while the destroyer works.
  auto leader = [](EventSource* source, uint32_t) -> int {
    auto* shared = static_cast<Shared*>(source->user);
    std::unique_lock<std::mutex> held(shared->lock);
    shared->handed = shared->pending;
    shared->takenUp = false;
    shared->changed.notify_all();
    shared->changed.wait_for(held, std::chrono::seconds(10), [&] { return shared->takenUp; });
    return 0;
  };
  auto destroyerWork = [](EventSource* source, uint32_t) -> int {
    auto* shared = static_cast<Shared*>(source->user);
    for (int round = 0; round < kRounds; ++round) {
      EventSource* failing = nullptr;
      {
        std::unique_lock<std::mutex> held(shared->lock);
        if (!shared->changed.wait_for(held, std::chrono::seconds(10), [&] { return shared->handed != nullptr; }))
          break;
        failing = shared->handed;
        shared->handed = nullptr;
        shared->takenUp = true;
        shared->changed.notify_all();
      }
      // A little later each round, so that the owner's dispatch meets the destroy at every stage.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 5);
      while (std::chrono::steady_clock::now() < until) {
      }
      const int fd = failing->fd;
      EventSource::destroy(&failing);
      close(fd);
      const int next = eventfd(0, EFD_CLOEXEC);
      EventSource* successor = EventSource::create(shared->owner->epollFd(), shared->owner, nullptr, next, nullptr);
      std::lock_guard<std::mutex> held(shared->lock);
      shared->successors.push_back(next);
      shared->successorRecords.push_back(successor);
    }
    std::lock_guard<std::mutex> held(shared->lock);
    shared->finished = true;
    shared->changed.notify_all();
    return 0;
  };

  onTask([&](BodyTask* owner) {
    shared.owner = owner;
    auto destroyer = BodyTask::launch([&](BodyTask* task) {
      const int wake = eventfd(1, EFD_CLOEXEC);
      EventSource* work = EventSource::create(task->epollFd(), task, nullptr, wake, &shared);
      ASSERT_NE(nullptr, work);
      EventSource::setHandler(work, destroyerWork);
      EventSource::enableRead(work);
      task->poll(1000);
      EventSource::destroy(&work);
      close(wake);
    });
    ASSERT_TRUE(destroyer);
    for (int round = 0; round < kRounds; ++round) {
      const int ready = eventfd(1, EFD_CLOEXEC);
      EventSource* first = EventSource::create(owner->epollFd(), owner, nullptr, ready, &shared);
      ASSERT_NE(nullptr, first);
      EventSource::setHandler(first, leader);
      EventSource::enableRead(first);
      // The write end of a pipe without reader reports an error at once.
      int ends[2];
      ASSERT_EQ(0, pipe2(ends, O_CLOEXEC | O_NONBLOCK));
      close(ends[0]);
      EventSource* failing = EventSource::create(owner->epollFd(), owner, nullptr, ends[1], nullptr);
      ASSERT_NE(nullptr, failing);
      {
        std::lock_guard<std::mutex> held(shared.lock);
        shared.pending = failing;
      }
      owner->poll(1000);
      EventSource::destroy(&first);
      close(ready);
    }
    {
      std::unique_lock<std::mutex> held(shared.lock);
      shared.changed.wait_for(held, std::chrono::seconds(20), [&] { return shared.finished; });
    }
    EXPECT_TRUE(destroyer->wait(20000));
    ASSERT_EQ(static_cast<size_t>(kRounds), shared.successors.size()) << "every failing record was destroyed";
    int lost = 0;
    for (size_t i = 0; i < shared.successors.size(); ++i) {
      if (!shared.successorRecords[i] || !registered(owner->epollFd(), shared.successors[i])) ++lost;
      EventSource::destroy(&shared.successorRecords[i]);
      close(shared.successors[i]);
    }
    EXPECT_EQ(0, lost) << "a file lost its place in the set to the removal of an earlier file of its number";
  });
}

TEST(EventSource, RecordOfAnEndedTaskIsFreedByWhoeverDestroysIt) {
  EventSource* left = nullptr;
  int epollFd = -1;
  Pipe pipe;
  onTask([&](BodyTask* task) {
    epollFd = task->epollFd();
    left = EventSource::create(epollFd, task, nullptr, pipe.read, nullptr);
    ASSERT_NE(nullptr, left);
  });
  ASSERT_NE(nullptr, left);
  // The task's epoll set is closed and its number may be reused: the destroy must not touch it.
  int reuse = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ASSERT_EQ(0, epoll_ctl(reuse, EPOLL_CTL_ADD, pipe.read, &ev));
  EventSource::destroy(&left);
  EXPECT_EQ(nullptr, left);
  EXPECT_EQ(0, epoll_ctl(reuse, EPOLL_CTL_MOD, pipe.read, &ev)) << "the reused set keeps its descriptor";
  close(reuse);
}

// ---- over a TCP connection ----

namespace {

// A connected TCP pair on loopback: the accepted end as a TcpConnection, the client end as a bare descriptor.
struct TcpPair {
  TcpConnection accepted{nullptr, nullptr, -1};
  int client = -1;

  // clientFamily AF_INET reaches a dual-stack listener and shows as an IPv4-mapped peer.
  explicit TcpPair(int clientFamily) {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t length = sizeof any;
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
      close(listener);
      return;
    }
    client = socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (clientFamily == AF_INET) {
      struct sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = any.sin6_port;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      struct sockaddr_in6 to = any;
      to.sin6_addr = in6addr_loopback;
      rc = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (rc == 0) accepted.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    accepted.type = SOCK_STREAM;
    accepted.family = AF_INET6;
    close(listener);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
  }
  bool ok() const { return accepted.fd >= 0 && client >= 0; }
  uint16_t clientPort() const {
    struct sockaddr_in6 self = {};
    socklen_t length = sizeof self;
    getsockname(client, reinterpret_cast<sockaddr*>(&self), &length);
    return self.sin6_port;  // same place in both families
  }
};

}  // namespace

TEST(EventSource, TransfersOverItsConnection) {
  onTask([](BodyTask* task) {
    TcpPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    EventSource* source = EventSource::create(task->epollFd(), task, &pair.accepted, -1, nullptr);
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(pair.accepted.fd, source->fd) << "the connection's descriptor";
    EXPECT_FALSE(EventSource::isTls(source));

    // The wanted length arrives in pieces.
    std::thread writer([&] {
      EXPECT_EQ(4, write(pair.client, "abcd", 4));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(6, write(pair.client, "efghij", 6));
    });
    char got[16] = {};
    EXPECT_EQ(10, EventSource::readFull(source, got, 10, 2000));
    writer.join();
    EXPECT_STREQ("abcdefghij", got);
    EXPECT_EQ(TCP_TIMEOUT, EventSource::readFull(source, got, 4, 100)) << "nothing more comes";

    EXPECT_EQ(5, EventSource::writeAll(source, "hello", 5, 1000));
    char one[] = "one ", two[] = "two";
    struct iovec pieces[] = {{one, 4}, {two, 3}};
    EXPECT_EQ(7, EventSource::writev(source, pieces, 2));
    EXPECT_EQ(0, EventSource::writev(source, pieces, 0));
    char echo[16] = {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(12, read(pair.client, echo, sizeof echo));
    EXPECT_STREQ("helloone two", echo);

    source->state = -1;
    EXPECT_EQ(-1, EventSource::writeAll(source, "x", 1, 100)) << "a failed source writes nothing";
    EXPECT_EQ(0, EventSource::readFull(source, got, 4, 100)) << "a failed source reads nothing";
    EventSource::destroy(&source);

    EventSource* bare = EventSource::create(task->epollFd(), task, nullptr, pair.client, nullptr);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(-1, EventSource::writeAll(bare, "x", 1, 100));
    EXPECT_EQ(-1, EventSource::writev(bare, pieces, 1));
    EventSource::destroy(&bare);
  });
}

// A peer that sends a byte well within each read's wait cannot stretch the whole read beyond its time.
TEST(EventSource, ReadFullHasItsTimeInAll) {
  onTask([](BodyTask* task) {
    TcpPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    EventSource* source = EventSource::create(task->epollFd(), task, &pair.accepted, -1, nullptr);
    ASSERT_NE(nullptr, source);
    std::thread trickle([&] {
      for (int i = 0; i < 20; ++i) {
        if (write(pair.client, "x", 1) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    char got[20];
    int received = -1;
    EXPECT_EQ(TCP_TIMEOUT, EventSource::readFull(source, got, 20, 500, &received));
    EXPECT_GT(received, 0);
    EXPECT_LT(received, 20) << "the whole trickle was waited for";
    trickle.join();
    EventSource::destroy(&source);
  });
}

TEST(EventSource, PeerAddressInTheFormsTheCallersKeep) {
  onTask([](BodyTask* task) {
    for (int family : {AF_INET, AF_INET6}) {
      TcpPair pair(family);
      ASSERT_TRUE(pair.ok());
      EventSource* source = EventSource::create(task->epollFd(), task, &pair.accepted, -1, nullptr);
      ASSERT_NE(nullptr, source);
      struct sockaddr_in6 address;
      memset(&address, 0xee, sizeof address);
      auto* raw = reinterpret_cast<sockaddr*>(&address);
      if (family == AF_INET) {
        // An IPv4 client of the dual-stack listener: folded into a 16-byte IPv4 address.
        ASSERT_EQ(16, EventSource::peerAddress(source, raw, sizeof address));
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        EXPECT_EQ(AF_INET, v4->sin_family);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), v4->sin_addr.s_addr);
        EXPECT_EQ(pair.clientPort(), v4->sin_port);
        EXPECT_EQ(0, EventSource::peerAddress(source, raw, 15));
      } else {
        ASSERT_EQ(28, EventSource::peerAddress(source, raw, sizeof address));
        EXPECT_EQ(AF_INET6, address.sin6_family);
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&address.sin6_addr));
        EXPECT_EQ(0, EventSource::peerAddress(source, raw, 16)) << "does not fit";
      }
      EventSource::destroy(&source);
    }

    // A local socket is of another family.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    TcpConnection local(nullptr, nullptr, -1);
    local.fd = fds[0];
    EventSource* source = EventSource::create(task->epollFd(), task, &local, -1, nullptr);
    struct sockaddr_in6 address;
    EXPECT_EQ(0, EventSource::peerAddress(source, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EventSource::destroy(&source);
    close(fds[1]);
  });
}

TEST(EventSource, SecureOnlyFollowsKmbSec) {
  Param* secure = paramTable().find("kmb_sec");
  ASSERT_NE(nullptr, secure);
  secure->setText("on");
  EXPECT_TRUE(secureOnly());
  secure->setText("off");
  EXPECT_FALSE(secureOnly());
}
