/*
 * Builds a simulated board with an opened driver client for a chosen model, and offers helpers for
 * code that needs a task thread or a live eth0. A BoardBed changes the root prefix and the device
 * identity for the whole process, so beds must follow one another and not overlap. The task
 * helpers rest on the task object's lifetime: its destruction is what ends the wait.
 */
#include "boardbed.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/netif.h"
#include "base/rootpath.h"
#include "params/identity.h"
#include "support/testutil.h"
#include "params/param.h"
#include "params/ptable.h"

uint32_t modelCode(Model model) { return ModelTable::byModel(model).code; }

BoardBed::BoardBed(Model model, int ports, const std::function<void(SimBoardConfig&)>& tune) {
  setRootPrefix(root_.path());
  mkdir(rootPath("/proc").c_str(), 0755);
  writeWholeFile(rootPath("/proc/product_params"),
                 "hw_project=" + std::to_string(modelCode(model)) + "\nusb_ports_phy=" + std::to_string(ports) +
                     "\nethaddr0=00:0b:3c:12:34:56\ndefault_name=PVZTEST\n");
  reloadDeviceIdentity();
  // The cast gives null when the parameter is missing or of another type, and the features are
  // then left alone.
  auto* features = dynamic_cast<IntParam*>(paramTable().find("sw_features"));
  if (features) features->setChecked(static_cast<int32_t>(ModelTable::byModel(model).features));

  SimBoardConfig config = SimBoardConfig::forModel(ModelTable::byModel(model), ports);
  if (tune) tune(config);
  board_ = std::make_unique<SimBoard>(config);
  board_->install();
  device_ = std::make_unique<GpioDevice>(*board_);
  device_->open();
  // Forgets the requests made while the client opened, so a test sees only those it causes.
  board_->clearRequests();
}

BoardBed::~BoardBed() {
  // The client was built on a reference to the board, so it goes first.
  device_.reset();
  board_.reset();
  setRootPrefix(unitTestRoot());
  reloadDeviceIdentity();
}

std::vector<SimBoard::Request> BoardBed::requests(unsigned long request) const {
  std::vector<SimBoard::Request> chosen;
  for (const SimBoard::Request& r : board_->requests())
    if (r.request == request) chosen.push_back(r);
  return chosen;
}

bool BoardBed::waitUntil(const std::function<bool()>& condition, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is checked before the clock, so it is tried at least once even with ms 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ParamOverride::ParamOverride(const char* name, const char* text) : name_(name) {
  Param* param = paramTable().find(name);
  if (!param) return;
  // The old text is read before the new one is set. For an unknown name nothing is saved or set,
  // and the destructor's own lookup guards its restore.
  old_ = param->savedText();
  param->setText(text);
}

ParamOverride::~ParamOverride() {
  if (Param* param = paramTable().find(name_.c_str())) param->setText(old_.c_str());
}

namespace {

class BodyTask : public Task {
 public:
  BodyTask(std::function<void()> body, std::function<void()> done)
      : Task("BoardTest"), body_(std::move(body)), done_(std::move(done)) {}
  // Reports from the destructor and not from the end of run, so the waiter goes on only once the
  // task object is being destroyed.
  ~BodyTask() override { done_(); }
  void run() override { body_(); }

 private:
  std::function<void()> body_;
  std::function<void()> done_;
};

}  // namespace

void runInTask(const std::function<void()>& body) {
  // Shared ownership lets the task's callback finish with the mutex and the condition variable
  // even if this function has already returned.
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto finished = std::make_shared<bool>(false);
  auto* task = new BodyTask(body, [m, cv, finished] {
    std::lock_guard<std::mutex> lock(*m);
    *finished = true;
    cv->notify_all();
  });
  task->start(64 * 1024);
  std::unique_lock<std::mutex> lock(*m);
  cv->wait(lock, [&] { return *finished; });
}

bool waitTaskGone(const Task* task, int ms) {
  return BoardBed::waitUntil([task] { return TaskTable::slotOf(task) == TaskTable::SLOTS; }, ms);
}

std::string runningEth0Unavailable() {
  std::string why = NetnsBed::unavailableReason();
  if (why.empty()) return {};
  // Uses an interface object of its own, so asking leaves the shared eth0Interface as it was.
  NetInterface probe("eth0");
  probe.openSocket();
  if (probe.isRunning()) return {};
  return "no network test bed (" + why + ") and this machine's eth0 is not running";
}

std::string withRunningEth0(const std::function<void(NetnsBed*)>& body) {
  NetnsBed bed;
  if (bed.usable()) {
    // A socket belongs to the network namespace it is created in, so eth0Interface is opened
    // inside the appliance's.
    bed.runInAppliance([&] {
      // As main does before the set-up looks at the link.
      eth0Interface.openSocket();
      eth0Interface.up();
      body(&bed);
    });
    return {};
  }
  eth0Interface.openSocket();
  if (!eth0Interface.isRunning())
    return "no network test bed (" + bed.why() + ") and this machine's eth0 is not running";
  // A null bed tells the body that it runs on the host's own network.
  body(nullptr);
  return {};
}
