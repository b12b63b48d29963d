// The template engine: a page's template copied into its output with the tags in braces replaced by request
// variables, identity values, feature groups and parameters, blocks repeated or chosen, other templates included
// and marked texts translated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class HttpRequest;

// Index argument of the engine: a non-negative repetition index, or one of these bits.
constexpr int32_t TEMPLATE_NO_INDEX = INT32_MIN;
constexpr int32_t TEMPLATE_SCRIPT_MODE = 0x40000000;
// Includes nest at most this deep; a deeper one adds nothing (a template that includes itself ends there).
constexpr int TEMPLATE_MAX_INCLUDE_DEPTH = 8;

// One expansion level's input: the template text and the read position in it.
struct TemplateContext {
  const std::string* text;
  size_t pos;
  HttpRequest* request;
  int depth;

  int get() { return pos < text->size() ? static_cast<unsigned char>((*text)[pos++]) : -1; }
  int peek(size_t ahead = 0) const {
    return pos + ahead < text->size() ? static_cast<unsigned char>((*text)[pos + ahead]) : -1;
  }
};

// Expands from ctx.pos into out until the stop character or the end of the text; writes no further than
// outLimit bytes of out (then the overrun text). Returns the number of bytes written.
int expandTemplate(TemplateContext& ctx, std::string& out, size_t outLimit, int32_t index, int stop);

// The whole text expanded for request (no index unless given), as a page would be.
std::string expandTemplateText(HttpRequest* request, const std::string& text, int32_t index = TEMPLATE_NO_INDEX);

// Identity values by key, " -- 2Do --" for an unknown key.
std::string productInfoValue(const char* key);
std::string softwareInfoValue(const char* key);
std::string firmwareInfoValue(const char* key);

// Text from outside (parameter values, names from devices and clients) made inert inside a page.
std::string htmlEscaped(const std::string& text);

// When this program was built (UTC seconds).
time_t programBuildTime();

// Statistics for the device information page.
struct TemplateOutputRecord {
  size_t length = 0;
  size_t bufferSize = 0;
  size_t roomLeft = 0;
  int page = -1;
};
TemplateOutputRecord largestTemplateOutput();
TemplateOutputRecord smallestTemplateRoom();
// The request whose variables took the most room, and the largest room they were given.
struct VariableBufferRecord {
  size_t used = 0;
  size_t capacity = 4080;
  int page = -1;
};
void noteVariableBuffer(size_t used, size_t capacity, int page);
VariableBufferRecord largestVariableBuffer();
