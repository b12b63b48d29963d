#include "base/task.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/databuffer.h"
#include "base/recordbin.h"

const TaskMessage stopMessage = {0, MSG_STOP, 0, 0};
const TaskMessage netChangedMessage = {0, MSG_NET_CHANGED, 0, 0};
const TaskMessage portsOnMessage = {0, MSG_PORTS_ON, 0, 0};

namespace {

pthread_mutex_t tlock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Task* slots[TaskTable::SLOTS];
std::atomic<int> aliveTasks{0};
std::atomic<int> overruns{0};
int idSequence = 0;  // under TLOCK

pthread_key_t taskKey;
pthread_once_t taskKeyOnce = PTHREAD_ONCE_INIT;
int taskKeyError = 0;

void deleteTask(void* value) { delete static_cast<Task*>(value); }

void createTaskKey() {
  taskKeyError = pthread_key_create(&taskKey, deleteTask);
  if (taskKeyError == 0) pthread_setspecific(taskKey, nullptr);
}

bool taskKeyReady() {
  pthread_once(&taskKeyOnce, createTaskKey);
  return taskKeyError == 0;
}

// Every task-table operation runs under TLOCK; this takes it for one scope.
class TableLock {
 public:
  TableLock() : taken_(TLOCK() == 1) {}
  ~TableLock() {
    if (taken_) TUNLOCK();
  }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

int slotLocked(const Task* task) {
  for (int i = 0; i < TaskTable::SLOTS; ++i)
    if (slots[i] == task) return i;
  return TaskTable::SLOTS;
}

// Under TLOCK.
int nextTaskId() {
  idSequence = idSequence == INT_MAX ? 1 : idSequence + 1;
  return idSequence;
}

// Threads of tasks started with startOnSpareThread whose run returned wait here a while for the next such task.
// A few are enough to take the tasks that a busy web server starts one after the other; the rest end.
constexpr auto SPARE_WAIT = std::chrono::seconds(2);
constexpr size_t MAX_WAITING_SPARES = 4;

struct Spare {
  pthread_t thread;
  Task* task = nullptr;  // under the pool's lock
  std::condition_variable wake;
};

struct SparePool {
  std::mutex lock;
  std::vector<Spare*> waiting;  // the last one to come is the first to go: its stack is still warm
};

// Never destroyed: spare threads may still be waiting on it while the process ends.
SparePool& sparePool() {
  static SparePool* pool = new SparePool;
  return *pool;
}

// Set while a spare thread deletes the task whose run returned: a task started meanwhile (the successor that a
// request starts as it ends) runs next on this thread.
thread_local bool deletingReturnedTask = false;
thread_local Task* nextOnThisThread = nullptr;

// Gives task to a waiting spare thread: false when none waits.
bool handToSpare(Task* task, pthread_t* thread) {
  SparePool& pool = sparePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  if (pool.waiting.empty()) return false;
  Spare* spare = pool.waiting.back();
  pool.waiting.pop_back();
  spare->task = task;
  *thread = spare->thread;
  spare->wake.notify_one();
  return true;
}

// The next task for this spare thread, null when none came in time (the thread then ends).
Task* awaitSpareWork() {
  // Named after no slot: the information pages must not take it for the task that ran here last.
  pthread_setname_np(pthread_self(), "spare");
  SparePool& pool = sparePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  if (pool.waiting.size() >= MAX_WAITING_SPARES) return nullptr;
  Spare self;
  self.thread = pthread_self();
  pool.waiting.push_back(&self);
  self.wake.wait_for(hold, SPARE_WAIT, [&self] { return self.task != nullptr; });
  if (!self.task) pool.waiting.erase(std::find(pool.waiting.begin(), pool.waiting.end(), &self));
  return self.task;
}

}  // namespace

int TLOCK() {
  int rc = pthread_mutex_lock(&tlock);
  if (rc == 0) return 1;
  fprintf(stderr, "TLOCK[%d] failed!\n", currentTaskId());
  return 0;
}

void TUNLOCK() { pthread_mutex_unlock(&tlock); }

Task* currentTask() {
  if (!taskKeyReady()) return nullptr;
  return static_cast<Task*>(pthread_getspecific(taskKey));
}

int currentTaskId() {
  Task* task = currentTask();
  return task ? task->id() : -1;
}

const char* currentTaskName() {
  Task* task = currentTask();
  return task ? task->name() : "NoTask";
}

Task::Task(const char* name, WithoutDescriptors without) : name_(name) {
  startTicks_ = getTicks();
  if (!taskKeyReady()) {
    fprintf(stderr, "could not create task context key !! %s\n", strerror(taskKeyError));
    endWithoutFrees(-1);
  }
  pthread_mutex_init(&postLock_, nullptr);
  recordBin_ = std::make_shared<RecordBin>();
  // The destructor takes it off again, made or not.
  ++aliveTasks;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s(%s) alive:%d could not create message pipe:%m\n", "task.cpp", name_ ? name_ : "",
            aliveTasks.load() - 1);
    if (without == WithoutDescriptors::Refuse) return;
    endWithoutFrees(-1);
  }
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];

  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    fprintf(stderr, "%s alive:%d epoll error:%m\n", "Task", aliveTasks.load() - 1);
    if (without == WithoutDescriptors::Refuse) return;
    endWithoutFrees(-1);
  }
  epollFd_ = epollFd;
  pipeRecord_.owner = this;
  pipeRecord_.callback = &Task::pipeHandler;
  pipeRecord_.fd = pipeRead_;
  epollAdd(&pipeRecord_, EPOLLIN | EPOLLHUP);

  TableLock lock;
  int slot = TaskTable::SLOTS;
  if (lock.taken()) slot = slotLocked(nullptr);
  if (slot < TaskTable::SLOTS) {
    slots[slot] = this;
    return;
  }
  int overrun = ++overruns;
  fprintf(stderr, "*** WARNING: Task \"%s\"not accounted (%d), to many %d tasks  !! ***\n",
          (name_ && *name_) ? name_ : "NoName", overrun, aliveTasks.load());
}

Task::~Task() {
  recordBin_->close();
  if (epollFd_ >= 0 && pipeRecord_.owner) {
    epollDel(pipeRecord_.fd);
    pipeRecord_ = EventRecord{};
  }
  {
    TableLock lock;
    if (lock.taken()) {
      int slot = slotLocked(this);
      if (slot < TaskTable::SLOTS) slots[slot] = nullptr;
    }
  }
  if (epollFd_ >= 0) close(epollFd_);
  if (pipeRead_ >= 0) close(pipeRead_);
  if (pipeWrite_ >= 0) close(pipeWrite_);
  --aliveTasks;
  // A poster that reached the pipe may still be about to release the post lock.
  pthread_mutex_lock(&postLock_);
  pthread_mutex_unlock(&postLock_);
  pthread_mutex_destroy(&postLock_);
}

int Task::start(int stackSize, bool joinable) {
  if (!made()) return -1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  size_t defaultSize = 0;
  if (pthread_attr_getstacksize(&attr, &defaultSize) != 0) {
    pthread_attr_destroy(&attr);
    return -1;
  }
  size_t size = stackSize > 0 && static_cast<size_t>(stackSize) > defaultSize ? stackSize : defaultSize;
  pthread_attr_setstacksize(&attr, size);
  pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);

  // Holding TLOCK across the creation is the start barrier: the new thread takes TLOCK before it runs its body.
  int result = -1;
  {
    TableLock lock;
    stackSize_ = static_cast<int>(size);
    id_ = nextTaskId();
    if (pthread_create(&thread_, &attr, &Task::threadEntry, this) == 0) {
      result = id_;
    } else {
      id_ = -1;
    }
  }
  pthread_attr_destroy(&attr);
  return result;
}

int Task::startOnSpareThread(int stackSize) {
  if (!made()) return -1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  size_t defaultSize = 0;
  const bool known = pthread_attr_getstacksize(&attr, &defaultSize) == 0;
  if (!known || (stackSize > 0 && static_cast<size_t>(stackSize) > defaultSize)) {
    // Spare threads all have the default stack; a task that needs more gets a thread of its own.
    pthread_attr_destroy(&attr);
    return start(stackSize);
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  int result = -1;
  bool toSpare = false;
  {
    TableLock lock;
    stackSize_ = static_cast<int>(defaultSize);
    id_ = nextTaskId();
    result = id_;
    if (deletingReturnedTask && !nextOnThisThread) {
      nextOnThisThread = this;
      thread_ = pthread_self();
    } else {
      toSpare = true;
    }
  }
  // A waiting thread is woken only once TLOCK is free: it takes TLOCK before the task's run (the start barrier
  // of start), and woken earlier it would only go to sleep again on it. A new thread is made under TLOCK, as by
  // start.
  if (toSpare && !handToSpare(this, &thread_)) {
    TableLock lock;
    if (pthread_create(&thread_, &attr, &Task::spareThreadEntry, this) != 0) {
      id_ = -1;
      result = -1;
    }
  }
  pthread_attr_destroy(&attr);
  return result;
}

bool Task::enterThread() {
  pthread_setspecific(taskKey, this);
  pid_ = getpid();
  ppid_ = getppid();
  tid_ = static_cast<int>(syscall(SYS_gettid));
  started_.store(true, std::memory_order_release);

  int slot;
  {
    TableLock lock;
    slot = lock.taken() ? slotLocked(this) : TaskTable::SLOTS;
  }
  char threadName[64];
  snprintf(threadName, sizeof threadName, "%d:%s", slot, name_ ? name_ : "");
  threadName[15] = '\0';  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), threadName);

  if (TLOCK() != 1) {
    fprintf(stderr, "**** thread start synchronisation failed %p *****\n", static_cast<void*>(this));
    return false;
  }
  TUNLOCK();
  return true;
}

void* Task::threadEntry(void* arg) {
  Task* task = static_cast<Task*>(arg);
  if (task->enterThread()) task->run();
  return nullptr;
}

// A task whose run returns is deleted here, as the deleter would at the thread's end, and the thread goes on with
// the task that the deletion started, or one handed to it while it waits. A task that calls exit ends the thread
// with it.
void* Task::spareThreadEntry(void* arg) {
  Task* task = static_cast<Task*>(arg);
  while (task) {
    if (!task->enterThread()) return nullptr;
    task->run();
    pthread_setspecific(taskKey, nullptr);
    deletingReturnedTask = true;
    delete task;
    deletingReturnedTask = false;
    task = nextOnThisThread;
    nextOnThisThread = nullptr;
    if (!task) task = awaitSpareWork();
  }
  return nullptr;
}

void Task::exit() { pthread_exit(nullptr); }

void endWithoutFrees(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

uint32_t Task::onMessage(const TaskMessage& msg) {
  printf("Task \"%s\" Tid:%d has no Msg Handler for msg:%08x\n", name_, id(), msg.flags);
  fflush(stdout);
  return msg.flags;
}

int Task::post(TaskMessage msg) {
  msg.target = static_cast<uint32_t>(id());
  pthread_mutex_lock(&postLock_);
  ssize_t written;
  do {
    written = write(pipeWrite_, &msg, sizeof msg);
  } while (written < 0 && errno == EINTR);
  pthread_mutex_unlock(&postLock_);
  return written == static_cast<ssize_t>(sizeof msg) ? 0 : -1;
}

uint32_t Task::receive() {
  TaskMessage msg;
  ssize_t got;
  do {
    got = read(pipeRead_, &msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof msg) || (msg.flags & MSG_STOP)) exit();
  return onMessage(msg);
}

int Task::receivePending() {
  int waiting = 0;
  if (ioctl(pipeRead_, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  receive();
  return 1;
}

int Task::pipeHandler(EventRecord* record, uint32_t) {
  if (!record || !record->owner) return 0;
  Task* task = static_cast<Task*>(record->owner);
  // A wait in an earlier handler of the same batch may have served the message already (a connection's wait
  // serves its task's messages): a read of the empty pipe would block the task until the next message.
  int waiting = 0;
  if (ioctl(task->pipeRead_, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  return static_cast<int>(task->receive());
}

int Task::waitFor(int64_t ticks, int extraFd) {
  const uint64_t start = getTicks();
  for (;;) {
    int timeoutMs = -1;
    if (ticks >= 0) {
      int64_t left = ticks - static_cast<int64_t>(getTicks() - start);
      if (left < 0) left = 0;
      timeoutMs = left > INT_MAX / 10 ? INT_MAX : static_cast<int>(left * 10);
    }
    struct pollfd fds[2] = {{pipeRead_, POLLIN, 0}, {extraFd, POLLIN, 0}};
    int n = ::poll(fds, extraFd > 0 ? 2 : 1, timeoutMs);
    if (n < 0) return WAIT_FAILED;
    if (n == 0) {
      if (ticks >= 0 && static_cast<int64_t>(getTicks() - start) < ticks) continue;
      return WAIT_TIMEOUT;
    }
    if (fds[0].revents) {
      if (receive() & MSG_WAKE_MASK) return WAIT_MESSAGE;
    }
    if (extraFd > 0 && fds[1].revents) return WAIT_DESCRIPTOR;
    if (ticks == 0) return WAIT_TIMEOUT;
  }
}

int Task::poll(int milliseconds) {
  // Records destroyed while this batch holds them are freed when it is done.
  RecordBin::Use batch(recordBin_.get());
  struct epoll_event events[4];
  int n = epoll_wait(epollFd_, events, 4, milliseconds);
  for (int i = 0; i < n; ++i) {
    EventRecord* record = static_cast<EventRecord*>(events[i].data.ptr);
    void* owner = record->owner;
    if (!owner || !record->callback) continue;
    if (record->callback(record, events[i].events) >= 0) continue;
    // The owner is gone: later events of this batch that belong to it must not reach it.
    for (int j = i + 1; j < n; ++j) {
      EventRecord* later = static_cast<EventRecord*>(events[j].data.ptr);
      if (later->owner == owner) later->owner = nullptr;
    }
  }
  return n;
}

int Task::epollAdd(EventRecord* record, uint32_t events) {
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.ptr = record;
  ++epollChanges_;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, record->fd, &ev);
}

int Task::epollDel(int fd) {
  ++epollChanges_;
  return epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

int TaskTable::postByName(const char* name, const TaskMessage& msg) {
  TableLock lock;
  if (!lock.taken() || !name) return 0;
  int posted = 0;
  for (Task* task : slots) {
    if (task && task->name() && strcmp(task->name(), name) == 0) {
      task->post(msg);
      ++posted;
    }
  }
  return posted;
}

int TaskTable::postById(int id, const TaskMessage& msg) {
  TableLock lock;
  if (!lock.taken()) return -1;
  for (Task* task : slots)
    if (task && task->id() == id) return task->post(msg);
  return -1;
}

int TaskTable::broadcast(const TaskMessage& msg) {
  TableLock lock;
  if (!lock.taken()) return 0;
  int result = 0;
  for (Task* task : slots)
    if (task) result |= task->post(msg);
  return result;
}

void TaskTable::shiftStartTimes(int64_t deltaTicks) {
  TableLock lock;
  if (!lock.taken()) return;
  for (Task* task : slots)
    if (task) task->shiftStart(deltaTicks);
}

void TaskTable::signalTasks(const char* name, int sig) {
  TableLock lock;
  if (!lock.taken()) return;
  Task* self = currentTask();
  for (Task* task : slots) {
    if (!task || task == self || !task->threadStarted()) continue;
    if (name && (!task->name() || strcmp(task->name(), name) != 0)) continue;
    pthread_kill(task->thread(), sig);
  }
}

int TaskTable::appendTaskList(DataBuffer* buffer) {
  TableLock lock;
  if (!lock.taken()) return 0;
  const int before = buffer->length;
  buffer->appendf(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n");
  buffer->appendf(" --------+---------------------+-------------+-----------\r\n");
  const uint64_t now = getTicks();
  for (int i = 0; i < SLOTS && buffer->length < buffer->capacity; ++i) {
    Task* task = slots[i];
    if (!task) continue;
    uint64_t age = (now - task->startTicks()) / 100;
    buffer->appendf(" %2d:%5d|%-20s | %5d/ -  | %3d::%02d:%02d:%02d\r\n", i, task->id(), task->name(),
                    task->stackSize(), static_cast<int>(age / 86400), static_cast<int>(age / 3600 % 24),
                    static_cast<int>(age / 60 % 60), static_cast<int>(age % 60));
  }
  return buffer->length - before;
}

bool TaskTable::viewSlot(int slot, SlotView* view) {
  if (slot < 0 || slot >= SLOTS) return false;
  TableLock lock;
  if (!lock.taken() || !slots[slot]) return false;
  const Task* task = slots[slot];
  view->name = task->name() ? task->name() : "";
  view->stackSize = task->stackSize();
  view->startTicks = task->startTicks();
  return true;
}

int TaskTable::occupiedSlots() {
  TableLock lock;
  int count = 0;
  for (Task* task : slots)
    if (task) ++count;
  return count;
}

int TaskTable::slotOf(const Task* task) {
  TableLock lock;
  return slotLocked(task);
}

int TaskTable::aliveCount() { return aliveTasks.load(); }
int TaskTable::overrunCount() { return overruns.load(); }
