// The board driver's requests: ioctl numbers and the number of 32-bit words each one passes.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

// On "/dev/gpio".
constexpr unsigned long GPIO_PIN_ON = 0x40040ac2;       // {bit mask}
constexpr unsigned long GPIO_PIN_OFF = 0x40040ac3;      // {bit mask}
constexpr unsigned long GPIO_READ_MASK = 0x80140ac9;    // 5 words, first preset -1: the LED/pin mask
constexpr unsigned long GPIO_READ_WORD2 = 0x80040ac1;   // 1 word
constexpr unsigned long GPIO_LED_PATTERN = 0x40140aca;  // {mask, pattern bits, step mask, repeat, step ms}
constexpr unsigned long GPIO_WIDE_LED = 0x40240ace;     // 9 words: the wide LED controller
constexpr unsigned long GPIO_DISPLAY = 0x80140acc;      // {text word, from, to, mode, period ms}
constexpr unsigned long GPIO_INPUTS = 0x80040aae;       // 1 word: bits 0, 1 power supplies, bit 2 fan running
constexpr unsigned long GPIO_PORT1_INPUT = 0x80040aaf;  // 1 word
constexpr unsigned long GPIO_TICKS = 0x80080acb;        // 64-bit tick counter, 100 per second

// On a button device.
constexpr unsigned long BUTTON_READ_MASK = 0x80145c00;  // 5 words, first preset -1: the button mask
constexpr unsigned long BUTTON_TIMING = 0x40145c01;     // {mask, 0, 5000, 5050, 0}

// The numbers follow the kernel's encoding of direction, size, type and number.
static_assert(GPIO_PIN_ON == _IOW(0x0a, 0xc2, uint32_t));
static_assert(GPIO_READ_MASK == _IOR(0x0a, 0xc9, uint32_t[5]));
static_assert(GPIO_WIDE_LED == _IOW(0x0a, 0xce, uint32_t[9]));
static_assert(GPIO_TICKS == _IOR(0x0a, 0xcb, uint64_t));
static_assert(BUTTON_TIMING == _IOW('\\', 0x01, uint32_t[5]));

// Words of a request's argument, from the size field of its number.
constexpr int gpioRequestWords(unsigned long request) { return static_cast<int>(_IOC_SIZE(request) / 4); }
