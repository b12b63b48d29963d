// pvz-fwimage: builds and signs an update image for chosen models from any payload, or prints an image's header.
//
//   pvz-fwimage build [--model NAME|CODE]... [--hardware MAJOR.MINOR] [--version A.B.C] [--type WORD]
//                     (--key PRIVATE.pem | --unsigned) PAYLOAD IMAGE
//   pvz-fwimage show IMAGE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fwimage.h"

namespace {

// The status 2 marks a wrong command line; a file or signing failure gives 1.
int usage() {
  fputs("usage: pvz-fwimage build [--model NAME|CODE]... [--hardware MAJOR.MINOR] [--version A.B.C] [--type WORD]\n"
        "                         (--key PRIVATE.pem | --unsigned) PAYLOAD IMAGE\n"
        "       pvz-fwimage show IMAGE\n",
        stderr);
  return 2;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  // An empty file sets a fail state on text only, not on in, so it counts as read and gives an
  // empty payload.
  return !in.bad();
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out write errors, such as a full disk, that would otherwise
  // surface only in the destructor, where nobody sees them.
  return static_cast<bool>(out.flush());
}

int build(int argc, char** argv) {
  UpdateImageOptions options;
  std::vector<uint32_t> models;
  unsigned hardwareMajor = 1, hardwareMinor = 0;
  std::string key;
  bool unsignedImage = false;
  // The options start after the program name and the command word; the loop leaves i at PAYLOAD.
  int i = 2;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    // This option has no value, so it is handled before the next word is taken as one.
    if (option == "--unsigned") {
      unsignedImage = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--model") {
      const uint32_t code = modelCodeFromText(value);
      if (code == 0) {
        fprintf(stderr, "pvz-fwimage: unknown model %s\n", value);
        return 2;
      }
      models.push_back(code);
    } else if (option == "--hardware") {
      // Both halves must fit in four bits because they share one byte below.
      if (sscanf(value, "%u.%u", &hardwareMajor, &hardwareMinor) != 2 || hardwareMajor > 15 || hardwareMinor > 15)
        return usage();
    } else if (option == "--version") {
      if (sscanf(value, "%d.%d.%d", &options.major, &options.minor, &options.build) != 3) return usage();
    } else if (option == "--type") {
      options.type = static_cast<uint32_t>(strtoul(value, nullptr, 0));
    } else if (option == "--key") {
      key = value;
    } else {
      return usage();
    }
  }
  // Exactly one of --key and --unsigned must be given. The two sides are equal when both are there
  // (false == false) and when neither is (true == true).
  if (argc - i != 2 || key.empty() == !unsignedImage || models.size() > UpdateImageHeader::ENTRIES)
    return usage();
  // Hardware 1.2 becomes 0x12, and this one revision goes with every model named.
  const uint8_t revision = static_cast<uint8_t>(hardwareMajor << 4 | hardwareMinor);
  for (uint32_t code : models) options.compatible.emplace_back(code, revision);

  std::string payload;
  if (!readFile(argv[i], &payload)) {
    fprintf(stderr, "pvz-fwimage: cannot read %s\n", argv[i]);
    return 1;
  }
  std::string error;
  const std::string image = buildUpdateImage(options, payload, key, &error);
  // A built image holds at least its header, so an empty one can only mean failure.
  if (image.empty()) {
    fprintf(stderr, "pvz-fwimage: %s\n", error.c_str());
    return 1;
  }
  if (!writeFile(argv[i + 1], image)) {
    fprintf(stderr, "pvz-fwimage: cannot write %s\n", argv[i + 1]);
    return 1;
  }
  return 0;
}

int show(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string image;
  if (!readFile(argv[2], &image)) {
    fprintf(stderr, "pvz-fwimage: cannot read %s\n", argv[2]);
    return 1;
  }
  // A wrong magic or CRC shows in the text only; the exit status is still 0.
  fputs(describeUpdateImage(image).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (strcmp(argv[1], "build") == 0) return build(argc, argv);
  if (strcmp(argv[1], "show") == 0) return show(argc, argv);
  return usage();
}
