// Tasks: detached threads that own a message pipe, an epoll set and a slot in the process-wide task table.
// Tasks signal each other only by posting 16-byte messages; a handler runs on the receiving task's own thread,
// inside that task's waits. A task object deletes itself on its own thread when the thread ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class DataBuffer;
class RecordBin;

// Four 32-bit words in host order, written to and read from a pipe whole.
struct TaskMessage {
  uint32_t target;  // stamped by Task::post with the receiver's id
  uint32_t flags;
  uint32_t arg1;
  uint32_t arg2;
};
static_assert(sizeof(TaskMessage) == 16, "a task message is 16 bytes on the pipe");

enum TaskMessageFlag : uint32_t {
  MSG_STOP = 0x2,
  MSG_NOTIFY_EVENT = 0x10,
  MSG_ADDRESS_REPLACED = 0x1000,
  MSG_NET_CHANGED = 0x4000,
  MSG_RENEW_ADDRESS = 0x8000,
  MSG_PORTS_ON = 0x10000,
  MSG_USB_DEVICE_GONE = 0x20000,  // to a USB client's task: arg1 record index, arg2 physical port
};

// A handled message whose result has any of these bits ends Task::waitFor.
constexpr uint32_t MSG_WAKE_MASK = 0xC010;

extern const TaskMessage stopMessage;
extern const TaskMessage netChangedMessage;
extern const TaskMessage portsOnMessage;

// The common head of every epoll record: the epoll set reports the record itself.
struct EventRecord {
  void* owner = nullptr;  // null: inactive, not dispatched
  int (*callback)(EventRecord* record, uint32_t events) = nullptr;  // negative: the owner is gone
  int fd = -1;
};

class Task {
 public:
  // What a task whose message pipe or epoll set cannot be made (the process is out of descriptors) does: a
  // service ends the program; a task that serves one client is left unmade and refuses to start, so that only
  // that client is refused.
  enum class WithoutDescriptors { EndProgram, Refuse };

  explicit Task(const char* name, WithoutDescriptors without = WithoutDescriptors::EndProgram);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The thread body.
  virtual void run() = 0;
  // Ends the calling thread; the task object is then deleted on this thread.
  [[noreturn]] static void exit();
  // Handles one message on the task's own thread and returns a flag word.
  virtual uint32_t onMessage(const TaskMessage& msg);
  // 0 when all 16 bytes reached the receiver's pipe, else -1. Blocks while the pipe is full.
  int post(TaskMessage msg);

  // Its message pipe and epoll set were made.
  bool made() const { return epollFd_ >= 0; }
  // Starts the detached (or joinable) thread; returns the task id or -1 (also for a task that was not made).
  int start(int stackSize, bool joinable = false);
  // Starts the task detached like start, on a thread that a task started this way left behind when its run
  // returned: the thread of the task whose deletion starts this one (it runs this one next), or one that waits
  // for work for a while after its task; a new thread only when neither is there. A short task costs less than
  // the creation and teardown of a thread. The task must not depend on anything of its thread but what the
  // framework sets for each task (the current task, the thread's name, ids); its run should return rather than
  // call exit, which ends the thread as for any task.
  int startOnSpareThread(int stackSize);

  // Reads one message from the own pipe; a short read or the stop message ends the task.
  uint32_t receive();
  // Handles one waiting message, if any: 1 when one was handled.
  int receivePending();

  enum WaitResult { WAIT_FAILED = 0, WAIT_TIMEOUT = 1, WAIT_MESSAGE = 2, WAIT_DESCRIPTOR = 3 };
  // Waits up to ticks (10 ms; 0 one look, negative without limit) for a waking message or the extra descriptor.
  int waitFor(int64_t ticks, int extraFd = -1);
  // Dispatches at most 4 epoll events; returns their number, negative on error.
  int poll(int milliseconds);
  int epollAdd(EventRecord* record, uint32_t events);
  int epollDel(int fd);

  static int pipeHandler(EventRecord* record, uint32_t events);

  const char* name() const { return name_; }
  int id() const { return id_.load(std::memory_order_relaxed); }
  int tid() const { return tid_; }
  int stackSize() const { return stackSize_; }
  uint64_t startTicks() const { return startTicks_.load(std::memory_order_relaxed); }
  int epollFd() const { return epollFd_; }
  // The read end of the message pipe, for waits that watch it beside their own descriptors.
  int messageFd() const { return pipeRead_; }
  int epollChanges() const { return epollChanges_; }
  // Where records of this task's epoll set go when destroyed, so that none is freed while poll may hold it.
  const std::shared_ptr<RecordBin>& recordBin() const { return recordBin_; }
  pthread_t thread() const { return thread_; }
  bool threadStarted() const { return started_.load(std::memory_order_acquire); }

 private:
  friend class TaskTable;
  static void* threadEntry(void* arg);
  static void* spareThreadEntry(void* arg);
  // What a thread does for a task before its run: the current task, ids, name, the start barrier.
  bool enterThread();
  void shiftStart(int64_t delta) { startTicks_.fetch_add(static_cast<uint64_t>(delta)); }

  int stackSize_ = 0;
  std::atomic<uint64_t> startTicks_{0};
  int tid_ = 0;
  int pid_ = 0;
  int ppid_ = 0;
  std::atomic<int> id_{0};
  pthread_t thread_{};
  const char* name_;
  int epollFd_ = -1;
  int epollChanges_ = 0;
  pthread_mutex_t postLock_;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  EventRecord pipeRecord_;
  std::shared_ptr<RecordBin> recordBin_;
  std::atomic<bool> started_{false};
};

class TaskTable {
 public:
  // Room for every task the largest model runs at once: the services, a client task for each USB client the
  // server admits on 20 ports and the web server's requests with their writers.
  static constexpr int SLOTS = 128;

  static int postByName(const char* name, const TaskMessage& msg);
  static int postById(int id, const TaskMessage& msg);
  static int broadcast(const TaskMessage& msg);
  static void shiftStartTimes(int64_t deltaTicks);
  static void signalTasks(const char* name, int sig);
  static int appendTaskList(DataBuffer* buffer);

  // Used by the supervision loop and tests.
  static int occupiedSlots();
  static int slotOf(const Task* task);
  static int aliveCount();
  static int overrunCount();

  // What the information pages show of the task in slot: false for an empty or invalid slot.
  struct SlotView {
    std::string name;
    int stackSize = 0;
    uint64_t startTicks = 0;
  };
  static bool viewSlot(int slot, SlotView* view);
};

// The task table lock: 1 when taken, 0 when it failed (then a line is printed on standard error).
int TLOCK();
void TUNLOCK();

Task* currentTask();
int currentTaskId();
const char* currentTaskName();

// Ends the process with status once standard output and error are written, without running exit handlers or
// destructors of global objects, which other threads may still be using.
[[noreturn]] void endWithoutFrees(int status);

// Ticks of 10 ms since the clock's first reading.
uint64_t getTicks();
