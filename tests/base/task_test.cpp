#include "base/task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/databuffer.h"
#include "support/testutil.h"

namespace {

int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

// What a test task saw, shared with the test: the task object itself is gone once its thread ends.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> handled;
  bool destroyed = false;
  int destroyedOnTid = 0;
  int taskTid = 0;
  bool bodyReturned = false;
  int waitResult = -99;
  std::string threadName;

  template <class Pred>
  bool waitUntil(Pred pred, int ms = kHangMs) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  bool waitDestroyed() { return waitUntil([&] { return destroyed; }); }
  void update(const std::function<void(Probe&)>& change) {
    std::lock_guard<std::mutex> lock(m);
    change(*this);
    cv.notify_all();
  }
};

class ProbeTask : public Task {
 public:
  using Body = std::function<void(ProbeTask*)>;
  using Handler = std::function<uint32_t(const TaskMessage&)>;

  ProbeTask(const char* name, std::shared_ptr<Probe> probe, Body body, Handler handler = nullptr)
      : Task(name), probe_(std::move(probe)), body_(std::move(body)), handler_(std::move(handler)) {}
  ~ProbeTask() override {
    int own = threadId();
    int tid = this->tid();
    probe_->update([&](Probe& p) {
      p.destroyed = true;
      p.destroyedOnTid = own;
      p.taskTid = tid;
    });
  }
  void run() override {
    body_(this);
    probe_->update([](Probe& p) { p.bodyReturned = true; });
  }
  uint32_t onMessage(const TaskMessage& msg) override {
    probe_->update([&](Probe& p) { p.handled.push_back(msg.flags); });
    return handler_ ? handler_(msg) : Task::onMessage(msg);
  }
  Probe& probe() { return *probe_; }

 private:
  std::shared_ptr<Probe> probe_;
  Body body_;
  Handler handler_;
};

// Waits for messages until a stop message ends the task.
void serveForever(ProbeTask* task) {
  for (;;) task->waitFor(-1);
}

void ignoreSignal(int) {}

void installQuietHandler(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = ignoreSignal;
  sigaction(sig, &sa, nullptr);
}

// Whether the thread tid of this process has ended, within a bound far above any scheduling delay.
bool waitUntilGone(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (access(path.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A probe hears of the destruction from the subclass destructor, before the base part has left the table.
bool allTasksGone() {
  for (int i = 0; i < 500; ++i) {
    if (TaskTable::occupiedSlots() == 0 && TaskTable::aliveCount() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(allTasksGone()) << "a previous test left tasks behind"; }
};

TaskMessage message(uint32_t flags, uint32_t arg1 = 0, uint32_t arg2 = 0) { return {0, flags, arg1, arg2}; }

}  // namespace

TEST_F(TaskTest, WaitForResults) {
  installQuietHandler(SIGUSR1);
  struct Case {
    const char* what;
    int64_t ticks;
    bool useFd;
    uint32_t postFlags;   // 0: post nothing
    uint32_t handlerResult;
    bool signal;
    int expected;
  };
  const Case cases[] = {
      {"time-out", 5, false, 0, 0, false, Task::WAIT_TIMEOUT},
      {"zero ticks is one look", 0, false, 0, 0, false, Task::WAIT_TIMEOUT},
      {"handled 0x4000 returned unchanged", -1, false, MSG_NET_CHANGED, MSG_NET_CHANGED, false, Task::WAIT_MESSAGE},
      {"handled 0x10 ends the wait", -1, false, MSG_NOTIFY_EVENT, MSG_NOTIFY_EVENT, false, Task::WAIT_MESSAGE},
      {"handled 0x8000 ends the wait", -1, false, MSG_RENEW_ADDRESS, MSG_RENEW_ADDRESS, false, Task::WAIT_MESSAGE},
      {"handler clearing the bit keeps waiting", 30, false, MSG_NET_CHANGED, 0, false, Task::WAIT_TIMEOUT},
      {"non-waking flag keeps waiting", 30, false, MSG_PORTS_ON, MSG_PORTS_ON, false, Task::WAIT_TIMEOUT},
      {"extra descriptor ready", -1, true, 0, 0, false, Task::WAIT_DESCRIPTOR},
      {"interrupted by a signal", -1, false, 0, 0, true, Task::WAIT_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto probe = std::make_shared<Probe>();
    int efd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    const uint32_t handlerResult = c.handlerResult;
    auto* task = new ProbeTask(
        "Waiter", probe,
        [&c, efd](ProbeTask* t) {
          int r = t->waitFor(c.ticks, c.useFd ? efd : -1);
          t->probe().update([r](Probe& p) { p.waitResult = r; });
          serveForever(t);
        },
        [handlerResult](const TaskMessage&) { return handlerResult; });
    ASSERT_GT(task->start(32 * 1024), 0);
    if (c.postFlags) {
      EXPECT_EQ(task->post(message(c.postFlags)), 0);
    }
    if (c.useFd) {
      uint64_t one = 1;
      ASSERT_EQ(write(efd, &one, sizeof one), 8);
    }
    if (c.signal) {
      // The signal may arrive before the thread waits; repeat it until the wait reports it.
      while (!probe->waitUntil([&] { return probe->waitResult != -99; }, 20)) pthread_kill(task->thread(), SIGUSR1);
    }
    ASSERT_TRUE(probe->waitUntil([&] { return probe->waitResult != -99; }));
    EXPECT_EQ(probe->waitResult, c.expected);
    if (c.postFlags) {
      std::lock_guard<std::mutex> lock(probe->m);
      EXPECT_EQ(probe->handled, std::vector<uint32_t>{c.postFlags});
    }
    task->post(stopMessage);
    ASSERT_TRUE(probe->waitDestroyed());
    close(efd);
  }
}

TEST_F(TaskTest, WaitForNeverExceedsItsTime) {
  // The message is served on the task's own thread for kServeMs, inside a wait of kWaitTicks: a wait that started
  // its time again after it would take kServeMs more than a right one, a margin far above any scheduling delay.
  static constexpr int kServeMs = 3000;
  static constexpr int64_t kWaitTicks = 400;
  auto probe = std::make_shared<Probe>();
  auto* task = new ProbeTask("Timer", probe, [](ProbeTask* t) {
    auto begin = std::chrono::steady_clock::now();
    // Messages that do not wake the task must not restart the full time-out.
    t->post(message(MSG_PORTS_ON));
    t->waitFor(kWaitTicks);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    t->probe().update([&](Probe& p) { p.waitResult = static_cast<int>(ms.count()); });
  }, [](const TaskMessage&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kServeMs));
    return 0u;
  });
  ASSERT_GT(task->start(0), 0);
  ASSERT_TRUE(probe->waitUntil([&] { return probe->destroyed; }, 60000));
  EXPECT_EQ(probe->handled, std::vector<uint32_t>{MSG_PORTS_ON}) << "the message was served during the wait";
  EXPECT_GE(probe->waitResult, kWaitTicks * 10 - 10) << "the wait went on after the message";
  EXPECT_LT(probe->waitResult, kServeMs + kWaitTicks * 10) << "the message did not start the time again";
}

TEST_F(TaskTest, StopEndsTheTaskInEveryWaitWithoutItsHandler) {
  const std::vector<std::pair<const char*, ProbeTask::Body>> waits = {
      {"waitFor", [](ProbeTask* t) { t->waitFor(-1); }},
      {"poll", [](ProbeTask* t) { t->poll(-1); }},
      {"receivePending",
       [](ProbeTask* t) {
         while (t->receivePending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }},
  };
  for (const auto& [what, body] : waits) {
    SCOPED_TRACE(what);
    auto probe = std::make_shared<Probe>();
    auto* task = new ProbeTask("Stopper", probe, body);
    ASSERT_GT(task->start(0), 0);
    EXPECT_EQ(task->post(stopMessage), 0);
    ASSERT_TRUE(probe->waitDestroyed());
    std::lock_guard<std::mutex> lock(probe->m);
    EXPECT_TRUE(probe->handled.empty());
    EXPECT_FALSE(probe->bodyReturned);
    // Deleted by its own thread, not by the test's.
    EXPECT_EQ(probe->destroyedOnTid, probe->taskTid);
    EXPECT_NE(probe->destroyedOnTid, threadId());
  }
  EXPECT_TRUE(allTasksGone());
}

TEST_F(TaskTest, BaseHandlerPrintsAndReturnsTheFlags) {
  auto probe = std::make_shared<Probe>();
  auto* task = new ProbeTask("NoHandler", probe, [](ProbeTask* t) {
    int r = t->waitFor(-1);
    t->probe().update([r](Probe& p) { p.waitResult = r; });
  });
  testing::internal::CaptureStdout();
  int id = task->start(0);
  ASSERT_GT(id, 0);
  task->post(message(MSG_NET_CHANGED));
  ASSERT_TRUE(probe->waitDestroyed());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(probe->waitResult, Task::WAIT_MESSAGE);
  EXPECT_EQ(out, "Task \"NoHandler\" Tid:" + std::to_string(id) + " has no Msg Handler for msg:00004000\n");
}

TEST_F(TaskTest, PostByNameAndId) {
  auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>(), c = std::make_shared<Probe>();
  auto handler = [](const TaskMessage&) { return 0u; };
  auto* ta = new ProbeTask("Twin", a, serveForever, handler);
  auto* tb = new ProbeTask("Twin", b, serveForever, handler);
  auto* tc = new ProbeTask("Single", c, serveForever, handler);
  ASSERT_GT(ta->start(0), 0);
  ASSERT_GT(tb->start(0), 0);
  int idC = tc->start(0);
  ASSERT_GT(idC, 0);

  EXPECT_EQ(TaskTable::postByName("Unknown", message(0x100)), 0);
  EXPECT_EQ(TaskTable::postByName("Single", message(0x200)), 1);
  EXPECT_EQ(TaskTable::postByName("Twin", message(0x300)), 2);
  EXPECT_EQ(TaskTable::postById(idC, message(0x400, 7, 9)), 0);
  EXPECT_EQ(TaskTable::postById(987654, message(0x500)), -1);

  auto seen = [](Probe& p, std::vector<uint32_t> want) {
    return p.waitUntil([&] { return p.handled == want; });
  };
  EXPECT_TRUE(seen(*a, {0x300}));
  EXPECT_TRUE(seen(*b, {0x300}));
  EXPECT_TRUE(seen(*c, {0x200, 0x400}));

  EXPECT_EQ(TaskTable::broadcast(stopMessage), 0);
  EXPECT_TRUE(a->waitDestroyed() && b->waitDestroyed() && c->waitDestroyed());
}

TEST_F(TaskTest, MessageCarriesTheReceiversIdAndArguments) {
  auto probe = std::make_shared<Probe>();
  TaskMessage got{};
  auto* task = new ProbeTask("Args", probe, serveForever, [&](const TaskMessage& m) {
    got = m;
    return 0u;
  });
  int id = task->start(0);
  ASSERT_GT(id, 0);
  task->post({12345, 0x10000, 0xdeadbeef, 42});
  ASSERT_TRUE(probe->waitUntil([&] { return probe->handled.size() == 1; }));
  task->post(stopMessage);
  ASSERT_TRUE(probe->waitDestroyed());
  EXPECT_EQ(got.target, static_cast<uint32_t>(id));
  EXPECT_EQ(got.flags, 0x10000u);
  EXPECT_EQ(got.arg1, 0xdeadbeefu);
  EXPECT_EQ(got.arg2, 42u);
}

TEST_F(TaskTest, ATaskBeyondTheTableRunsUnaccounted) {
  std::vector<std::shared_ptr<Probe>> probes;
  std::vector<ProbeTask*> tasks;
  auto handler = [](const TaskMessage&) { return 0u; };
  for (int i = 0; i < TaskTable::SLOTS; ++i) {
    probes.push_back(std::make_shared<Probe>());
    tasks.push_back(new ProbeTask("Filler", probes.back(), serveForever, handler));
  }
  EXPECT_EQ(TaskTable::occupiedSlots(), TaskTable::SLOTS);
  int overrunsBefore = TaskTable::overrunCount();

  testing::internal::CaptureStderr();
  auto extraProbe = std::make_shared<Probe>();
  auto* extra = new ProbeTask("Extra", extraProbe, serveForever, handler);
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning, "*** WARNING: Task \"Extra\"not accounted (" + std::to_string(overrunsBefore + 1) +
                         "), to many " + std::to_string(TaskTable::SLOTS + 1) + " tasks  !! ***\n");
  EXPECT_EQ(TaskTable::slotOf(extra), TaskTable::SLOTS);

  for (ProbeTask* t : tasks) ASSERT_GT(t->start(0), 0);
  ASSERT_GT(extra->start(0), 0);
  // It runs: a direct post reaches it.
  EXPECT_EQ(extra->post(message(0x20)), 0);
  EXPECT_TRUE(extraProbe->waitUntil([&] { return extraProbe->handled.size() == 1; }));

  EXPECT_EQ(TaskTable::broadcast(message(0x40)), 0);
  EXPECT_EQ(TaskTable::postByName("Extra", message(0x80)), 0);
  EXPECT_EQ(TaskTable::postById(extra->id(), message(0x80)), -1);
  for (auto& p : probes) EXPECT_TRUE(p->waitUntil([&] { return p->handled == std::vector<uint32_t>{0x40}; }));

  TaskTable::broadcast(stopMessage);
  for (auto& p : probes) EXPECT_TRUE(p->waitDestroyed());
  {
    std::lock_guard<std::mutex> lock(extraProbe->m);
    EXPECT_EQ(extraProbe->handled, std::vector<uint32_t>{0x20});
    EXPECT_FALSE(extraProbe->destroyed) << "the broadcast stop must not reach the unaccounted task";
  }
  extra->post(stopMessage);
  EXPECT_TRUE(extraProbe->waitDestroyed());
  EXPECT_TRUE(allTasksGone());
}

TEST_F(TaskTest, ThreadNamesAreSlotAndName) {
  struct Case {
    const char* name;
    int fillers;  // tasks taking the lower slots first
  };
  const Case cases[] = {{"UsbSrvdPrcs", 12}, {"WPA Supplicant", 3}, {"GPio", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Probe>> fillers;
    std::vector<ProbeTask*> fillerTasks;
    for (int i = 0; i < c.fillers; ++i) {
      fillers.push_back(std::make_shared<Probe>());
      fillerTasks.push_back(new ProbeTask("Filler", fillers.back(), serveForever));
    }
    auto probe = std::make_shared<Probe>();
    auto* task = new ProbeTask(c.name, probe, [](ProbeTask* t) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      t->probe().update([&](Probe& p) { p.threadName = name; });
    });
    int slot = TaskTable::slotOf(task);
    EXPECT_EQ(slot, c.fillers);
    ASSERT_GT(task->start(0), 0);
    ASSERT_TRUE(probe->waitDestroyed());
    std::string expected = (std::to_string(slot) + ":" + c.name).substr(0, 15);
    EXPECT_EQ(probe->threadName, expected);
    for (ProbeTask* t : fillerTasks) t->start(0);
    TaskTable::broadcast(stopMessage);
    for (auto& p : fillers) EXPECT_TRUE(p->waitDestroyed());
    ASSERT_TRUE(allTasksGone());
  }
}

TEST_F(TaskTest, StartGivesLargerStackAndIncreasingIds) {
  size_t defaultSize = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_getstacksize(&attr, &defaultSize);
  pthread_attr_destroy(&attr);

  auto p1 = std::make_shared<Probe>(), p2 = std::make_shared<Probe>();
  auto* small = new ProbeTask("Small", p1, serveForever);
  auto* large = new ProbeTask("Large", p2, serveForever);
  int id1 = small->start(32 * 1024);
  int id2 = large->start(static_cast<int>(defaultSize) * 2);
  EXPECT_GT(id1, 0);
  EXPECT_EQ(id2, id1 + 1);
  EXPECT_EQ(small->stackSize(), static_cast<int>(defaultSize));
  EXPECT_EQ(large->stackSize(), static_cast<int>(defaultSize) * 2);
  TaskTable::broadcast(stopMessage);
  EXPECT_TRUE(p1->waitDestroyed() && p2->waitDestroyed());
}

TEST_F(TaskTest, PollStopsDispatchingAGoneOwner) {
  auto probe = std::make_shared<Probe>();
  static std::atomic<int> calls;
  calls = 0;
  auto* task = new ProbeTask("Poller", probe, [](ProbeTask* t) {
    int a = eventfd(1, EFD_CLOEXEC), b = eventfd(1, EFD_CLOEXEC);
    static int ownerToken;
    auto gone = [](EventRecord*, uint32_t) {
      ++calls;
      return -1;
    };
    EventRecord ra{&ownerToken, gone, a}, rb{&ownerToken, gone, b};
    t->epollAdd(&ra, EPOLLIN);
    t->epollAdd(&rb, EPOLLIN);
    int n = t->poll(1000);
    bool oneCleared = (ra.owner == nullptr) != (rb.owner == nullptr);
    t->probe().update([&](Probe& p) { p.waitResult = oneCleared ? n : -n; });
    t->epollDel(a);
    t->epollDel(b);
    close(a);
    close(b);
  });
  ASSERT_GT(task->start(0), 0);
  ASSERT_TRUE(probe->waitDestroyed());
  EXPECT_EQ(probe->waitResult, 2) << "both events in one batch, the later one's owner cleared";
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(TaskTest, PollHandlesMessagesThroughThePipeRecord) {
  auto probe = std::make_shared<Probe>();
  auto* task = new ProbeTask(
      "PollMsg", probe,
      [](ProbeTask* t) {
        while (t->probe().waitResult == -99) {
          int n = t->poll(2000);
          if (n > 0) t->probe().update([](Probe& p) { p.waitResult = 1; });
        }
        serveForever(t);
      },
      [](const TaskMessage&) { return 0u; });
  ASSERT_GT(task->start(0), 0);
  task->post(message(0x4000));
  EXPECT_TRUE(probe->waitUntil([&] { return probe->handled == std::vector<uint32_t>{0x4000}; }));
  task->post(stopMessage);
  EXPECT_TRUE(probe->waitDestroyed());
}

// A handler earlier in the batch that waits and serves the task's messages meanwhile (as a connection's write
// does) takes the message whose pipe event is still in the batch: that stale event must not block the task.
TEST_F(TaskTest, PollPassesAPipeEventWhoseMessageAWaitAlreadyServed) {
  auto probe = std::make_shared<Probe>();
  auto* task = new ProbeTask(
      "PollStale", probe,
      [](ProbeTask* t) {
        const int ready = eventfd(1, EFD_CLOEXEC);
        static ProbeTask* self;
        self = t;
        auto serving = [](EventRecord*, uint32_t) { return self->receivePending(); };
        EventRecord record{t, serving, ready};
        // Ready first, so that the batch holds its event before the pipe's.
        t->epollAdd(&record, EPOLLIN);
        t->post(message(0x4000));
        int n = t->poll(1000);
        t->probe().update([&](Probe& p) { p.waitResult = n; });
        t->epollDel(ready);
        close(ready);
        serveForever(t);
      },
      [](const TaskMessage&) { return 0u; });
  ASSERT_GT(task->start(0), 0);
  EXPECT_TRUE(probe->waitUntil([&] { return probe->waitResult != -99; }, kHangMs)) << "poll blocked on the pipe";
  EXPECT_EQ(probe->waitResult, 2) << "both events in one batch";
  EXPECT_EQ(probe->handled, std::vector<uint32_t>{0x4000});
  task->post(stopMessage);
  EXPECT_TRUE(probe->waitDestroyed());
}

namespace {
std::atomic<int> signalledTids[8];
std::atomic<int> signalledCount{0};
void recordSignal(int) {
  int n = signalledCount++;
  if (n < 8) signalledTids[n] = threadId();
}
}  // namespace

TEST_F(TaskTest, SignalTasksSkipsTheCallerAndUnstartedTasks) {
  struct sigaction sa = {};
  sa.sa_handler = recordSignal;
  sigaction(SIGUSR2, &sa, nullptr);
  signalledCount = 0;

  auto target = std::make_shared<Probe>(), caller = std::make_shared<Probe>(), idle = std::make_shared<Probe>();
  auto* targetTask = new ProbeTask("Target", target, [](ProbeTask* t) {
    t->probe().update([](Probe& p) { p.taskTid = threadId(); });
    serveForever(t);
  });
  auto* neverStarted = new ProbeTask("Idle", idle, serveForever);
  ASSERT_GT(targetTask->start(0), 0);
  ASSERT_TRUE(target->waitUntil([&] { return target->taskTid != 0; }));
  auto* callerTask = new ProbeTask("Caller", caller, [](ProbeTask* t) {
    t->probe().update([](Probe& p) { p.taskTid = threadId(); });
    TaskTable::signalTasks(nullptr, SIGUSR2);
  });
  ASSERT_GT(callerTask->start(0), 0);
  ASSERT_TRUE(caller->waitDestroyed());
  for (int i = 0; i < 200 && signalledCount == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(signalledCount.load(), 1);
  EXPECT_EQ(signalledTids[0].load(), target->taskTid);

  // A name selects; an unknown name signals nobody.
  signalledCount = 0;
  TaskTable::signalTasks("Nobody", SIGUSR2);
  TaskTable::signalTasks("Target", SIGUSR2);
  for (int i = 0; i < 200 && signalledCount == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(signalledCount.load(), 1);

  TaskTable::broadcast(stopMessage);
  EXPECT_TRUE(target->waitDestroyed());
  // The unstarted task never ran, so nothing deletes it but us.
  delete neverStarted;
}

TEST_F(TaskTest, TaskListText) {
  auto probe = std::make_shared<Probe>();
  auto* task = new ProbeTask("Lister", probe, serveForever);
  int id = task->start(64 * 1024);
  ASSERT_GT(id, 0);

  DataBuffer buffer;
  ASSERT_TRUE(buffer.reserve(4096));
  int appended = TaskTable::appendTaskList(&buffer);
  std::string text(reinterpret_cast<char*>(buffer.data), buffer.length);
  EXPECT_EQ(appended, buffer.length);
  const std::string header =
      " No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n"
      " --------+---------------------+-------------+-----------\r\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  char row[128];
  snprintf(row, sizeof row, " %2d:%5d|%-20s | %5d/ -  |   0::00:00:00\r\n", 0, id, "Lister", task->stackSize());
  EXPECT_EQ(text.substr(header.size()), row);

  // A small buffer is filled to its capacity and no further.
  DataBuffer small;
  ASSERT_TRUE(small.reserve(50));
  EXPECT_EQ(TaskTable::appendTaskList(&small), 50);
  EXPECT_EQ(small.length, 50);

  task->post(stopMessage);
  EXPECT_TRUE(probe->waitDestroyed());
}

namespace {
class IdleTask : public Task {
 public:
  explicit IdleTask(WithoutDescriptors without = WithoutDescriptors::EndProgram) : Task("Starved", without) {}
  void run() override {}
};

// Takes every descriptor but `free` (0: no pipe; 2: a pipe but no epoll set), beside a running thread; the ones
// taken.
std::vector<int> leaveFreeDescriptors(int free) {
  std::thread([] {
    for (;;) pause();
  }).detach();
  struct rlimit limit = {64, 64};
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> spare;
  for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
  for (int i = 0; i < free && !spare.empty(); ++i) {
    close(spare.back());
    spare.pop_back();
  }
  return spare;
}

// The exit handlers must not run: they tear down what the other threads still use.
void constructTaskWithFreeDescriptors(int free) {
  atexit([] { _exit(7); });
  leaveFreeDescriptors(free);
  new IdleTask;
}

// A task that serves one client: not made, not started, and what it had made is given back; once descriptors are
// free again the next one is made. Exits 0 when all of that holds, else with the step that failed.
void refuseTaskWithFreeDescriptors(int free) {
  std::vector<int> spare = leaveFreeDescriptors(free);
  auto* task = new IdleTask(Task::WithoutDescriptors::Refuse);
  if (task->made()) _exit(1);
  if (task->start(0) != -1 || task->startOnSpareThread(0) != -1) _exit(2);
  delete task;
  int stillFree = 0;
  for (int fd; (fd = dup(0)) >= 0;) {
    spare.push_back(fd);
    ++stillFree;
  }
  if (stillFree != free) _exit(3);
  for (int fd : spare) close(fd);
  auto* next = new IdleTask(Task::WithoutDescriptors::Refuse);
  if (!next->made()) _exit(4);
  delete next;
  _exit(0);
}
}  // namespace

// Free descriptors left, and what the task then says.
const struct {
  int free;
  const char* said;
} starvedCases[] = {
    {0, "task\\.cpp\\(Starved\\) alive:0 could not create message pipe:Too many open files"},
    {2, "Task alive:0 epoll error:Too many open files"},
};

TEST(TaskDeathTest, MissingPipeOrEpollSetEndsTheProcessWithoutItsExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : starvedCases)
    EXPECT_EXIT(constructTaskWithFreeDescriptors(c.free), testing::ExitedWithCode(255), c.said);
}

TEST(TaskDeathTest, AClientsTaskWithoutPipeOrEpollSetIsRefusedAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : starvedCases)
    EXPECT_EXIT(refuseTaskWithFreeDescriptors(c.free), testing::ExitedWithCode(0), c.said);
}

TEST(TickTest, FirstReadingIsZeroAndCountsHundredPerSecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that this is the clock's first reading.
  EXPECT_EXIT(
      {
        const auto begin = std::chrono::steady_clock::now();
        uint64_t first = getTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint64_t later = getTicks();
        // Compared with the time that really passed, which a loaded machine may stretch.
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        const int64_t expected = ms / 10;
        ::_exit(first == 0 && later >= 49 && static_cast<int64_t>(later) <= expected + 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

namespace {

// What each task of a chain saw on its thread, in the order it happened.
struct ChainRecord {
  int id = 0;
  int slot = -1;
  int tid = 0;
  bool current = false;
  int stackSize = 0;
  std::string threadName;
  int predecessorsDeleted = 0;  // when its run began
};

struct ChainLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ChainRecord> runs;
  int deleted = 0;
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(kHangSeconds), pred);
  }
};

// Starts its successor from its destructor, as a request on a kept-alive connection does; with exitInRun the
// task ends through Task::exit instead of returning.
class ChainTask : public Task {
 public:
  ChainTask(std::shared_ptr<ChainLog> log, int left, bool exitInRun = false)
      : Task("Chain"), log_(std::move(log)), left_(left), exitInRun_(exitInRun) {}
  ~ChainTask() override {
    if (left_ > 0) {
      auto* next = new ChainTask(log_, left_ - 1);
      EXPECT_GT(next->startOnSpareThread(48 * 1024), 0);
    }
    std::lock_guard<std::mutex> lock(log_->m);
    ++log_->deleted;
    log_->cv.notify_all();
  }
  void run() override {
    ChainRecord record;
    record.id = id();
    record.slot = TaskTable::slotOf(this);
    record.tid = threadId();
    record.current = currentTask() == this;
    record.stackSize = stackSize();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    record.threadName = name;
    {
      std::lock_guard<std::mutex> lock(log_->m);
      record.predecessorsDeleted = log_->deleted;
      log_->runs.push_back(record);
      log_->cv.notify_all();
    }
    if (exitInRun_) Task::exit();
  }

 private:
  std::shared_ptr<ChainLog> log_;
  int left_;
  bool exitInRun_;
};

size_t defaultStackSize() {
  size_t size = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace

// A task whose run returns leaves its thread to the task that its deletion starts: that one still gets an id, a
// slot and a thread name of its own, is the current task, and runs only once its predecessor is gone.
TEST_F(TaskTest, SpareThreadRunsTheSuccessorAsATaskOfItsOwn) {
  auto log = std::make_shared<ChainLog>();
  auto* first = new ChainTask(log, 3);
  const int firstId = first->startOnSpareThread(64 * 1024);
  ASSERT_GT(firstId, 0);
  ASSERT_TRUE(log->waitUntil([&] { return log->deleted == 4; }));
  ASSERT_TRUE(allTasksGone());
  ASSERT_EQ(log->runs.size(), 4u);
  for (size_t i = 0; i < log->runs.size(); ++i) {
    const ChainRecord& run = log->runs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(run.id, firstId + static_cast<int>(i));
    EXPECT_TRUE(run.current);
    EXPECT_EQ(run.stackSize, static_cast<int>(defaultStackSize()));
    EXPECT_EQ(run.threadName, std::to_string(run.slot) + ":Chain");
    EXPECT_EQ(run.predecessorsDeleted, static_cast<int>(i));
    EXPECT_EQ(run.tid, log->runs[0].tid) << "the successor runs on its predecessor's thread";
    // The predecessor still held its slot when the successor was made.
    if (i > 0) {
      EXPECT_NE(run.slot, log->runs[i - 1].slot);
    }
  }

  // The thread waits a while for the next such task, named after no slot meanwhile, and takes one that comes in
  // time. How soon the test gets to start one after its look is up to the machine: when the wait ran out first,
  // the spare must be gone and the task had a thread of its own, which then waits in turn; so the test tries again
  // with that one until a task came in time.
  pid_t spareTid = log->runs[0].tid;
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    char name[32] = {};
    bool waiting = false;
    bool gone = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting && !gone && std::chrono::steady_clock::now() < giveUp) {
      const std::string path = "/proc/self/task/" + std::to_string(spareTid) + "/comm";
      FILE* comm = fopen(path.c_str(), "r");
      if (comm && fgets(name, sizeof name, comm)) waiting = strncmp(name, "spare", 5) == 0;
      gone = !comm;
      if (comm) fclose(comm);
      if (!waiting && !gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(waiting || gone) << name;
    auto later = std::make_shared<ChainLog>();
    ASSERT_GT((new ChainTask(later, 0))->startOnSpareThread(0), 0);
    ASSERT_TRUE(later->waitUntil([&] { return later->deleted == 1; }));
    const pid_t laterTid = later->runs.at(0).tid;
    reused = laterTid == spareTid;
    if (!reused) {
      EXPECT_TRUE(waitUntilGone(spareTid)) << "a spare that let a task pass by still runs";
      spareTid = laterTid;
    }
  }
  EXPECT_TRUE(reused) << "no task was taken by a waiting spare thread";
  EXPECT_TRUE(allTasksGone());
}

// Task::exit ends the thread as for any task: the successor that the deletion starts gets a thread of its own.
TEST_F(TaskTest, TaskThatExitsEndsItsSpareThreadAndItsSuccessorStillRuns) {
  auto log = std::make_shared<ChainLog>();
  ASSERT_GT((new ChainTask(log, 1, true))->startOnSpareThread(0), 0);
  ASSERT_TRUE(log->waitUntil([&] { return log->deleted == 2; }));
  ASSERT_EQ(log->runs.size(), 2u);
  EXPECT_NE(log->runs[1].tid, log->runs[0].tid);
  EXPECT_TRUE(log->runs[1].current);
  const std::string gone = "/proc/self/task/" + std::to_string(log->runs[0].tid);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = access(gone.c_str(), F_OK) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(allTasksGone());
}
