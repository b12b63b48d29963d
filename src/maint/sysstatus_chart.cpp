// The workload chart: the status history drawn as a 4-bit Windows bitmap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "base/rootpath.h"
#include "maint/sysstatus.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

// Palette index: red, green, blue.
constexpr uint8_t colours[16][3] = {
    {0, 0, 64},      {244, 255, 8},   {210, 105, 30},  {255, 140, 0}, {229, 197, 4}, {237, 74, 1},
    {153, 255, 102}, {80, 187, 17},   {6, 140, 50},    {0, 102, 34},  {148, 0, 211}, {0, 0, 128},
    {250, 240, 230}, {255, 228, 196}, {221, 160, 221}, {255, 0, 0},
};

// The CPU bar is painted before the point curves of its column, so that their points stay visible
// inside it.
constexpr uint8_t CPU_COLOUR = 1;
constexpr uint8_t GRID_COLOUR = 11;

// The point curves: the wl_filter bit, the ring and the colour.
struct Curve {
  uint32_t bit;
  int ring;
  uint8_t colour;
};

const Curve memoryCurves[] = {{0x2, 1, 10}, {0x4, 2, 14}};
// Not on the models without the USB server's watch.
const Curve sensorCurves[] = {{0x8, 3, 5}, {0x10, 4, 2}, {0x100, 6, 7}, {0x80, 5, 6}};
const Curve extraCurves[] = {{0x20, 7, 3}, {0x40, 8, 4}, {0x200, 9, 8}, {0x400, 10, 9}};

constexpr uint32_t CPU_BIT = 0x1;
constexpr int PIXELS_PER_METRE = 3780;
constexpr int COLOURS_USED = 15;
// The count byte of an RLE4 pair counts pixels, two for each pixel byte: 127 bytes give 254, while
// 128 would give 256, which wraps to 0 and reads as an escape code.
constexpr int MAX_RUN = 127;

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Seconds between samples of the current deltaload row, and the grid step in samples that it gives.
int gridStep() {
  auto* list = dynamic_cast<P3List*>(paramTable().find("deltaload"));
  if (!list || list->currentIndex() >= list->rowCount()) return 0;
  const P3ListRow& row = list->rows()[list->currentIndex()];
  const int period = row.extra ? atoi(row.extra) : 0;
  // An absent or non-numeric extra ends up as 0 here, before it could become a divisor below.
  if (period == 0) return 0;
  const std::string key = row.key;
  if (key == "10m") return 60;
  // Lines stand ten minutes apart here, an hour apart for 8h and 1d, a day apart for 1w: with a
  // period of 5 seconds this gives 600 / 5 = 120 samples. A period above the dividend gives 0, so
  // no lines.
  if (key == "1h") return 600 / period;
  if (key == "8h" || key == "1d") return 3600 / period;
  if (key == "1w") return 86400 / period;
  return 0;
}

// Without the parameter no bit is set, and the chart shows the grid alone.
uint32_t curveFilter() {
  auto* p = dynamic_cast<IntParam*>(paramTable().find("wl_filter"));
  return p ? static_cast<uint32_t>(p->value()) : 0;
}

// Sets single pixels in a 4-bit buffer that it only borrows: the caller keeps it alive and sizes
// it to height rows of width / 2 bytes.
class Canvas {
 public:
  Canvas(uint8_t* pixels, int width, int height) : pixels_(pixels), width_(width), height_(height) {}

  // Row 0 is the bottom row; a point outside the picture is not drawn.
  void set(int x, int row, uint8_t colour) {
    if (x < 0 || x >= width_ || row < 0 || row >= height_) return;
    // Two pixels share a byte: at width 768, x 5 in row 2 is byte 2 * 384 + 2 = 770, low nibble.
    // The neighbour's nibble is kept.
    uint8_t& byte = pixels_[static_cast<size_t>(row) * (width_ / 2) + x / 2];
    byte = static_cast<uint8_t>(x % 2 == 0 ? (byte & 0x0f) | (colour << 4) : (byte & 0xf0) | colour);
  }
  void rowLine(int row, uint8_t colour) {
    for (int x = 0; x < width_; ++x) set(x, row, colour);
  }
  void columnLine(int x, uint8_t colour) {
    for (int row = 0; row < height_; ++row) set(x, row, colour);
  }
  void bar(int x, int top, uint8_t colour) {
    if (top >= height_) top = height_ - 1;
    for (int row = 0; row <= top; ++row) set(x, row, colour);
  }

 private:
  uint8_t* pixels_;
  int width_;
  int height_;
};

void drawCurves(Canvas& canvas, int x, int slot, uint32_t filter, const Curve* curves, size_t count) {
  const StatusHistory& h = statusHistory();
  for (size_t i = 0; i < count; ++i) {
    if (!(filter & curves[i].bit)) continue;
    // The byte serves as the row number without scaling; 0 means no value and leaves a gap in the
    // curve.
    const uint8_t sample = h.at(curves[i].ring, slot);
    if (sample) canvas.set(x, sample, curves[i].colour);
  }
}

class FileGuard {
 public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  int get() const { return fd_; }
  // Closes now: false when the close reported an error.
  bool closeNow() {
    const int fd = fd_;
    // Given up before the close, so that the destructor does not close the number a second time,
    // when it may already belong to another file.
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin without progress. A short write just goes
    // on with the remaining bytes.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

WorkloadBitmap::WorkloadBitmap(int width, int height)
    : width(width), height(height), pixelBytes(static_cast<uint32_t>(width) * static_cast<uint32_t>(height) / 2) {
  for (int i = 0; i < 16; ++i) {
    // The file stores a palette entry as blue, green, red and a fourth byte that stays zero, the
    // reverse of the table's order.
    palette[4 * i] = colours[i][2];
    palette[4 * i + 1] = colours[i][1];
    palette[4 * i + 2] = colours[i][0];
  }
  // Makes the public headers match what drawPixels returns; draw fills them again once it knows
  // the real size.
  fillHeaders(false, PIXEL_OFFSET + pixelBytes);
}

void WorkloadBitmap::fillHeaders(bool compressed, uint32_t fileSize) {
  fileHeader[0] = 'B';
  fileHeader[1] = 'M';
  put32(fileHeader + 2, fileSize);
  put32(fileHeader + 6, 0);
  put32(fileHeader + 10, PIXEL_OFFSET);
  put32(infoHeader + 0, INFO_HEADER_SIZE);
  put32(infoHeader + 4, static_cast<uint32_t>(width));
  put32(infoHeader + 8, static_cast<uint32_t>(height));
  put16(infoHeader + 12, 1);
  put16(infoHeader + 14, 4);
  put32(infoHeader + 16, compressed ? 2 : 0);
  put32(infoHeader + 20, 0);
  put32(infoHeader + 24, PIXELS_PER_METRE);
  put32(infoHeader + 28, PIXELS_PER_METRE);
  put32(infoHeader + 32, COLOURS_USED);
  put32(infoHeader + 36, 0);
}

std::string WorkloadBitmap::drawPixels() const {
  std::string pixels(pixelBytes, '\0');
  drawInto(reinterpret_cast<uint8_t*>(&pixels[0]));
  return pixels;
}

void WorkloadBitmap::drawInto(uint8_t* pixels) const {
  // A sample taken meanwhile would show in the oldest column, at the left edge, until the next chart.
  readConsistently(statusHistory(), [&] { drawOnce(pixels); });
}

void WorkloadBitmap::drawOnce(uint8_t* pixels) const {
  // readConsistently may call this several times on one buffer, so each attempt has to wipe the
  // pixels of the one before.
  memset(pixels, 0, pixelBytes);
  Canvas canvas(pixels, width, height);
  for (int row : {height / 4, height / 2, 3 * height / 4}) canvas.rowLine(row, GRID_COLOUR);
  const int step = gridStep();
  // Counted from the right edge, where at width 768 the newest sample stands, so a line marks a
  // fixed age. A step of 0 would never end the loop.
  if (step > 0)
    for (int x = width - step; x > 0; x -= step) canvas.columnLine(x, GRID_COLOUR);

  const StatusHistory& h = statusHistory();
  const uint32_t filter = curveFilter();
  const ModelInfo& model = ModelTable::current();
  const bool sensors = !model.has(noUsbServerWatch);
  const bool extra = model.has(extraSensors);
  const int start = h.writeIndex.load(std::memory_order_acquire);
  for (int x = 0; x < width; ++x) {
    // writeIndex is the oldest slot, so column 0 shows the oldest sample: with start 700, x 0
    // reads slot 700, x 68 wraps to slot 0 and x 767 reads slot 699.
    const int slot = (x + start) % StatusHistory::SAMPLES;
    const uint8_t load = h.at(0, slot);
    if ((filter & CPU_BIT) && load) canvas.bar(x, load, CPU_COLOUR);
    drawCurves(canvas, x, slot, filter, memoryCurves, std::size(memoryCurves));
    if (sensors) drawCurves(canvas, x, slot, filter, sensorCurves, std::size(sensorCurves));
    if (extra) drawCurves(canvas, x, slot, filter, extraCurves, std::size(extraCurves));
  }
}

std::string WorkloadBitmap::encodeRow(const uint8_t* row, int bytes) {
  std::string out;
  for (int at = 0; at < bytes;) {
    int run = 1;
    while (at + run < bytes && run < MAX_RUN && row[at + run] == row[at]) ++run;
    // The pixel bytes AA AA AA BB become the pairs 06 AA and 02 BB, then the closing 00 00.
    out.push_back(static_cast<char>(2 * run));
    out.push_back(static_cast<char>(row[at]));
    at += run;
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string WorkloadBitmap::encode(const uint8_t* pixels) const {
  std::string out;
  const int rowBytes = width / 2;
  for (int row = 0; row < height; ++row) out += encodeRow(pixels + static_cast<size_t>(row) * rowBytes, rowBytes);
  // The pair (0, 1) ends the bitmap; it follows the last row's own (0, 0).
  out.push_back(0);
  out.push_back(1);
  return out;
}

int WorkloadBitmap::draw(bool compressed, const char* path) {
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[pixelBytes]);
  if (!pixels) return 0;
  drawInto(pixels.get());
  const std::string encoded = compressed ? encode(pixels.get()) : std::string();
  const uint8_t* data = compressed ? reinterpret_cast<const uint8_t*>(encoded.data()) : pixels.get();
  const size_t size = compressed ? encoded.size() : pixelBytes;
  fillHeaders(compressed, PIXEL_OFFSET + static_cast<uint32_t>(size));

  // Written beside the target and renamed over it: a download reading the old chart, a second download drawing at
  // the same time, or a link planted at the target never sees or gets a mixed file.
  const std::string target = rootPath(path);
  // mkostemp replaces the six X in place, so each caller gets its own file, in the target's
  // directory because a rename cannot cross file systems.
  std::string temporary = target + ".XXXXXX";
  FileGuard fd(mkostemp(&temporary[0], O_CLOEXEC));
  if (fd.get() < 0) return 0;
  // mkostemp creates the file for its owner alone, hence the mode change. The order of the writes
  // is the layout of the file.
  const bool written = fchmod(fd.get(), 0744) == 0 && writeAll(fd.get(), fileHeader, sizeof fileHeader) &&
                       writeAll(fd.get(), infoHeader, sizeof infoHeader) &&
                       writeAll(fd.get(), palette, sizeof palette) && writeAll(fd.get(), data, size);
  // closeNow stands first so that it runs even after a failed write; an error it reports can mean
  // lost data. On failure the old chart stays in place.
  if (!fd.closeNow() || !written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return 0;
  }
  return 1;
}
