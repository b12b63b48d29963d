/*
 * Writes a text report about a signal to a descriptor: the signal's details, the registers, the
 * top of the stack and the process's memory map. The processor is chosen at compile time, and
 * registers and stack both come from the context the handler was given. One writer carries the
 * output through all the steps, so the parts appear in call order.
 */
#include "base/crashdump.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "base/sigsafe.h"

namespace {

struct RegisterLine {
  const char* label;  // padded to ten characters and '='
  int index;          // into gregs, or -1 for the signal mask word
};

#if defined(__x86_64__)
// The order here is the order of the lines in the dump.
const RegisterLine registerLines[] = {
    {"trap_no   =", REG_TRAPNO}, {"error_code=", REG_ERR}, {"oldmask   =", -1},
    {"rax       =", REG_RAX},    {"rbx       =", REG_RBX}, {"rcx       =", REG_RCX},
    {"rdx       =", REG_RDX},    {"rsi       =", REG_RSI}, {"rdi       =", REG_RDI},
    {"rbp       =", REG_RBP},    {"r8        =", REG_R8},  {"r9        =", REG_R9},
    {"r10       =", REG_R10},    {"r11       =", REG_R11}, {"r12       =", REG_R12},
    {"r13       =", REG_R13},    {"r14       =", REG_R14}, {"r15       =", REG_R15},
    {"rsp       =", REG_RSP},    {"rip       =", REG_RIP}, {"eflags    =", REG_EFL},
    {"fault_addr=", REG_CR2},
};
#endif

// Returns 0 on a processor without a case here, which writeStack takes as no stack to show.
uint64_t stackPointer(const void* context) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__arm__)
  return static_cast<const ucontext_t*>(context)->uc_mcontext.arm_sp;
#else
  return 0;
#endif
}

void writeRegisters(SignalSafeWriter& out, const void* context) {
#if defined(__x86_64__)
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  for (const RegisterLine& line : registerLines) {
    // The mask is no general register, so index -1 takes the first 64 bits of uc_sigmask instead,
    // where signal n is bit n - 1.
    uint64_t value = line.index < 0 ? reinterpret_cast<const uint64_t*>(&uc->uc_sigmask)[0]
                                    : static_cast<uint64_t>(uc->uc_mcontext.gregs[line.index]);
    out.text(line.label).hex(value).text("\n");
  }
#elif defined(__arm__)
  const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
  // On ARM the registers are named fields and not an array, so the table holds their values,
  // copied for this call, where the x86-64 table holds indexes.
  const struct {
    const char* label;
    unsigned long value;
  } lines[] = {
      {"trap_no   =", m.trap_no}, {"error_code=", m.error_code}, {"oldmask   =", m.oldmask},
      {"arm_r0    =", m.arm_r0},  {"arm_r1    =", m.arm_r1},     {"arm_r2    =", m.arm_r2},
      {"arm_r3    =", m.arm_r3},  {"arm_r4    =", m.arm_r4},     {"arm_r5    =", m.arm_r5},
      {"arm_r6    =", m.arm_r6},  {"arm_r7    =", m.arm_r7},     {"arm_r8    =", m.arm_r8},
      {"arm_r9    =", m.arm_r9},  {"arm_r10   =", m.arm_r10},    {"arm_fp    =", m.arm_fp},
      {"arm_ip    =", m.arm_ip},  {"arm_sp    =", m.arm_sp},     {"arm_lr    =", m.arm_lr},
      {"arm_pc    =", m.arm_pc},  {"arm_cpsr  =", m.arm_cpsr},   {"fault_addr=", m.fault_address},
  };
  for (const auto& line : lines) out.text(line.label).hex(line.value).text("\n");
#else
  (void)out;
  (void)context;
#endif
}

// Reads raw stack words on purpose, redzones included.
__attribute__((no_sanitize("address"))) void writeStack(SignalSafeWriter& out, uint64_t sp) {
  out.text("\nStack: \n");
  if (sp == 0) return;
  const uint32_t* word = reinterpret_cast<const uint32_t*>(sp);
  // 128 words of 4 bytes, four to a line, going up from the stack pointer towards the callers'
  // frames. Each line starts with its address: at i = 4 that is sp + 16. On x86-64 a saved 8-byte
  // address shows as two neighbouring words, low half first.
  for (int i = 0; i < 512 / 4; ++i) {
    if (i % 4 == 0) out.text("\n").hex(sp + static_cast<uint64_t>(i) * 4).text(": ");
    out.hex(word[i]).text(" ");
  }
  out.text("\n");
}

// The map tells which module an address from the registers or the stack belongs to. A piece may
// end in the middle of a line, which does no harm as the bytes are passed on unchanged. When the
// map cannot be opened, the dump ends without it.
void copyMaps(SignalSafeWriter& out) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char piece[255];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0) out.bytes(piece, static_cast<size_t>(n));
  close(fd);
}

}  // namespace

void writeCrashDump(int fd, int sig, const siginfo_t* info, const void* context) {
  // Taken before the first write, which may change errno; it is printed when there is no siginfo.
  int savedErrno = errno;
  SignalSafeWriter out(fd);
  out.text("Signal ").decimal(sig).text(", errno ").decimal(info ? info->si_errno : savedErrno);
  out.text(", code ").decimal(info ? info->si_code : 0).text(", addr ");
  out.hex(info ? reinterpret_cast<uint64_t>(info->si_addr) : 0).text("\n");
  // Without a context there are no registers and no stack pointer to read, but the signal line and
  // the map are still written.
  if (context) {
    writeRegisters(out, context);
    writeStack(out, stackPointer(context));
  }
  copyMaps(out);
}
