#include "net/bonjour.h"

std::atomic<int> bonjourTaskId{-1};

BonjourTask::BonjourTask(NetInterface* netInterface) : Task("Bonjour"), interface_(netInterface) { reset(true); }

BonjourTask::~BonjourTask() {
  int own = id();
  bonjourTaskId.compare_exchange_strong(own, -1);
}

// No multicast sockets exist in this program yet: the responder holds its place as the one running responder and
// serves its messages until the stop message, without probing, announcing or answering.
void BonjourTask::run() {
  int none = -1;
  if (!bonjourTaskId.compare_exchange_strong(none, id())) return;
  for (;;) poll(-1);
}

// Without sockets there is nothing to reopen after a network change.
uint32_t BonjourTask::onMessage(const TaskMessage& msg) { return msg.flags; }

void BonjourTask::reset(bool) {}
