/*
 * Turns raw request bytes into structs and writes replies, unsolicited messages and device entries
 * into buffers the caller supplies. Multi-byte fields go through the big-endian get and put
 * helpers, and no state is kept between calls. Only the key-block decoder checks a length;
 * elsewhere the caller must provide enough bytes.
 */
#include "usb/usbwire.h"

#include <cstdio>
#include <cstring>

UsbRequest decodeRequest(const uint8_t* bytes) {
  UsbRequest r;
  r.w0 = getU32(bytes);
  r.command = getU32(bytes + 4);
  r.tag = getU32(bytes + 8);
  r.length = getU32(bytes + 12);
  return r;
}

void encodeReplyHeader(uint8_t* out, const UsbRequest& request, uint32_t length, uint32_t status, uint32_t detail) {
  // For these three commands only the low byte of the first word is echoed: 0x0203 goes back as
  // 0x03.
  const bool lowByteOnly = request.command == 1 || request.command == 27 || request.command == 8;
  putU32(out, lowByteOnly ? request.w0 & 0xff : request.w0);
  putU32(out + 4, 0x1000 + request.command);
  putU32(out + 8, request.tag);
  putU32(out + 12, length);
  putU32(out + 16, status);
  putU32(out + 20, detail);
}

void encodeMessageHeader(uint8_t* out, uint32_t command, uint32_t length) {
  putU32(out, 1);
  putU32(out + 4, command);
  putU32(out + 8, 0);
  putU32(out + 12, length);
}

CommandKind commandKind(uint32_t command) {
  switch (command) {
    case 3: case 7: case 18: case 20: return COMMAND_SILENT;
    case 1: case 2: case 4: case 5: case 6: case 8: case 9: case 11: case 12: case 13: case 16: case 21: case 22:
    case 23: case 24: case 25: case 26: case 27: case 29: case 30:
      return COMMAND_HANDLED;
    default: return COMMAND_UNKNOWN;
  }
}

bool decodeKeyBlock(const uint8_t* bytes, size_t length, PortKeyBlock* block) {
  if (length < 4 || bytes[0] != 'Q' || bytes[1] != 'Z' || (bytes[2] != 'V' && bytes[2] != 'v')) return false;
  const bool sha1 = bytes[2] == 'v';
  const int count = bytes[3];
  const size_t entrySize = sha1 ? SHA1_ENTRY_SIZE : DES_ENTRY_SIZE;
  // Count is a wire byte up to 255, so this bound keeps the loop inside entries. Two SHA-1 entries
  // need exactly 4 + 22 * 2 = 48 bytes. The block is untouched on failure.
  if (count < 1 || count > KEY_ENTRIES_MAX || length != 4 + entrySize * static_cast<size_t>(count)) return false;
  block->sha1 = sha1;
  block->count = count;
  const uint8_t* p = bytes + 4;
  for (int i = 0; i < count; ++i, p += entrySize) {
    PortKeyEntry& e = block->entries[i];
    // A DES answer fills only 11 of the 20 bytes; the rest stay zero.
    memset(e.answer, 0, sizeof e.answer);
    if (sha1) {
      e.port = getU16(p);
      memcpy(e.answer, p + 2, 20);
    } else {
      e.port = p[0];
      memcpy(e.answer, p + 1, 11);
    }
  }
  return true;
}

void encodeDeviceEntry(uint8_t* out, int index, int port, int speed, int access, const uint8_t* d) {
  out[0] = static_cast<uint8_t>(index);
  out[1] = static_cast<uint8_t>(port);
  out[2] = static_cast<uint8_t>(speed);
  out[3] = static_cast<uint8_t>(access);
  uint8_t* desc = out + 4;
  // The swap below reads from d, not from this copy, so overwriting desc is harmless: 34 12
  // becomes 12 34.
  memcpy(desc, d, 18);
  // bcdUSB at 2, idVendor at 8, idProduct at 10, bcdDevice at 12 arrive little-endian from the device.
  for (int offset : {2, 8, 10, 12}) putU16(desc + offset, static_cast<uint32_t>(d[offset] | d[offset + 1] << 8));
}

std::string ownerName(const uint8_t* field) {
  size_t n = 0;
  while (n < OWNER_NAME_SIZE - 1 && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that byte 0x80 prints as \x80 and not sign-extended, which would overrun the four
  // characters hex has room for.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}
