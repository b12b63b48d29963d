// The template grammar case by case, the order in which names are looked up, form arguments and the settings form.
#include "rxqthreads/pvz/template.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/master.h"
#include "params/identity.h"
#include "rxqthreads/pvz/request.h"
#include "webtest.h"

namespace {

// The test framework builds a new fixture for each test, so variables set on one request never
// reach the next test. Members go in reverse order of declaration: the request is destroyed first,
// then the parameters, then the web root.
class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_ = std::make_unique<HttpRequest>(nullptr, false);
    request_->setVar("ErrMsg", "Bad value");
    request_->setVar("Empty", "");
    request_->setVar("SessAdm", "1");
    request_->setVar("SessOff", "0");
    // Tags count indexes from one but storage counts from zero, so {Port-4} reads index 3 and
    // gives "p3". The same value is reached by {[1+3]{Port}}, one round starting at 3.
    request_->setIndexedVar("Port", 3, "p3");
    request_->setIndexedVar("Port", 0, "p0");
    // The trailing # makes this the count for the name Rows: {[Rows]...} repeats twice and {#Rows}
    // prints 2.
    request_->setVar("Rows#", "2");
    // On a repeated name the first value stays in force, so {Dup} gives "first".
    request_->setVar("Dup", "first");
    request_->setVar("Dup", "second");
    ASSERT_TRUE(params_.set("sessKeys", "on"));
    // Set in descending order, so the "Zeta;Acme;" expected later can only come from the index and
    // not from the order of setting.
    ASSERT_TRUE(params_.set("usb_manu_2", "Acme"));
    ASSERT_TRUE(params_.set("usb_manu_1", "Zeta"));
  }
  // The index argument can also carry TEMPLATE_SCRIPT_MODE, combined with it by a bitwise or.
  std::string expand(const std::string& text, int32_t index = TEMPLATE_NO_INDEX) {
    return expandTemplateText(request_.get(), text, index);
  }

  WebRoot root_;
  ParamScope params_;
  std::unique_ptr<HttpRequest> request_;
};

TEST_F(TemplateTest, GrammarCases) {
  // Each row is independent and expands against the variables of SetUp. Loop indexes start at the
  // offset, so {[2+1]{$_},} gives "1,2,", while {#} counts from one. {~?odd|even} takes the second
  // branch at index 0. Comparison ignores case, and an unknown parameter reads as off. A skipped
  // branch still has its inner braces matched, so in {Empty?{x|y}|no} the first bar does not end
  // the branch.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"<p>{ErrMsg}</p>", "<p>Bad value</p>"},
      {"{Unset}|", "|"},
      {"{Dup}", "first"},
      // repetition: count, offset, index formats
      {"{[3]<td>{$_}</td>}", "<td>0</td><td>1</td><td>2</td>"},
      {"{[2+1]{$_},}", "1,2,"},
      {"{[3]{$_2} }", "00 01 02 "},
      {"{[2]{$_+5};}", "5;6;"},
      {"{[0]never}after", "after"},
      {"{[Rows]r{#}}", "r1r2"},
      {"{[2]{~?odd|even} }", "even odd "},
      // conditions and comparisons
      {"{ErrMsg?<b>{ErrMsg}</b>|none}", "<b>Bad value</b>"},
      {"{Empty?shown|hidden}", "hidden"},
      {"{Unset?shown|hidden}", "hidden"},
      {"{Unset?only when set}.", "."},
      {"{SessAdm=1?admin|user}", "admin"},
      {"{SessOff=1?admin|user}", "user"},
      {"{SessAdm!1?differs|same}", "same"},
      {"{SessAdm>0?big|small}", "big"},
      {"{SessAdm<0?small|big}", "big"},
      {"{ErrMsg=bad VALUE?ci|cs}", "ci"},
      {"{SessAdm={SessAdm}?self|other}", "self"},
      {"{ErrMsg?{SessAdm=1?a{ErrMsg}|b}|c}", "aBad value"},
      {"{Empty?{x|y}|no}", "no"},
      {"{YESsessKeys?on|off}", "on"},
      {"{NOsessKeys}", "0"},
      {"{YESsessKeys}", "1"},
      {"<input {YESXsessKeys}>", "<input checked=\"checked\">"},
      {"<input {NOXsessKeys}>", "<input >"},
      {"{YESnoSuchParam}{NOnoSuchParam}", "01"},
      {"{]ignored?first|second}", "first"},
      // indexes of variables and parameter families
      {"{Port-4}", "p3"},
      {"{[1+3]{Port}}", "p3"},
      {"{usb_manu_-3}", "Acme"},
      {"{usb_manu_-1}|", "|"},
      {"{[2+1]{usb_manu_};}", "Zeta;Acme;"},
      {"{#Rows}", "2"},
      {"{?ErrMsg}", "Bad value"},
      {"{_ErrMsg}", "Bad value"},
      // nested names
      {"{Port{SessOff}}", "p0"},
      // literal braces and escapes
      {"a {\nb", "a {\nb"},
      {"a {\tb", "a {\tb"},
      {"\\{ErrMsg}", "{ErrMsg}"},
      {"\\\\", "\\"},
      // script mode and translation markers
      {"<script type=\"x\">if (a) {ErrMsg}</script>{ErrMsg}", "<script type=\"x\">if (a) {ErrMsg}</script>Bad value"},
      {"<script >x = ML(\"Save\");</script>", "<script >x = \"Save\";</script>"},
      {"Ml(\"Save (now)\")!", "Save (now)!"},
      {"Mx ML Ml", "Mx ML Ml"},
      // feature groups and identity
      {"{RXQ_CFG_NO_SUCH_GROUP}.", "."},
      {"{prodpa_product_icon}", "DMW-410"},
      {"{prodpa_oem_id}{softpa_compat_id}", "00"},
      {"{prodpa_whatever}", " -- 2Do --"},
      {"{certself_state}.", "MISSING."},  // no key in the test root
  };
  // Expectations rather than assertions let the remaining rows run after a failure, and the
  // template text names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

// A value reaches the page whole whatever its length: bare, chosen by a condition, compared, repeated and from a
// parameter escaped to several times its own length.
TEST_F(TemplateTest, ValuesOfAnyLengthComeThroughWhole) {
  // Eighty items of 82 or 83 characters plus the list tags make 6639 characters, with the letter
  // and number varying so that a lost or repeated piece shows.
  std::string list = "<ul>";
  for (int i = 0; i < 80; ++i) list += "<li title=\"" + std::string(63, 'a' + i % 26) + "\">" + std::to_string(i) + "</li>";
  list += "</ul>";
  ASSERT_GT(list.size(), 3 * 2048u);
  request_->setVar("List", list.c_str());
  // Only index 1 exists, so {[2+1]{Row}} visits 1 and 2 but prints the list once, and {Row-2}
  // reads the same entry.
  request_->setIndexedVar("Row", 1, list.c_str());
  // Each quote grows to six characters when escaped, so 256 of them become 1536 and the doubled
  // tag yields 3072.
  ASSERT_TRUE(params_.set("auth_wpa_addon", std::string(256, '"').c_str()));
  const std::string quotes = [] {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "&quot;";
    return text;
  }();
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{List}", list},
      {"{List?{List}|none}", list},
      {"{List={List}?same|differs}", "same"},
      {"{List={List}x?same|differs}", "differs"},
      {"{[2+1]{Row}}", list},
      {"{Row-2}", list},
      {"{auth_wpa_addon}{auth_wpa_addon}", quotes + quotes},
  };
  for (const auto& c : cases) {
    const std::string out = expand(c.text);
    EXPECT_EQ(out.size(), c.expected.size()) << c.text;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of several thousand
    // characters; the size check above already tells how much is missing.
    EXPECT_TRUE(out == c.expected) << c.text;
  }
}

// The four texts stop inside a name, a comparison value, a chosen branch and a repeated body. Only
// the text before the tag and the absence of an error message are fixed; what else is printed is
// left open.
TEST_F(TemplateTest, TruncatedTagsEndTheExpansionQuietly) {
  for (const char* text : {"x{ErrMsg", "x{ErrMsg=1", "x{ErrMsg?a", "x{[2]a"}) {
    const std::string out = expand(text);
    EXPECT_EQ(out.compare(0, 1, "x"), 0) << text;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << text;
  }
}

TEST_F(TemplateTest, LookupOrder) {
  // A request variable wins over a parameter of the same name; an upper-case name never reaches the parameters.
  ASSERT_TRUE(params_.set("sys_contact", "param"));
  // Read once before the variable exists, so the changed answer afterwards is due to the variable
  // alone.
  EXPECT_EQ(expand("{sys_contact}"), "param");
  request_->setVar("sys_contact", "variable");
  EXPECT_EQ(expand("{sys_contact}"), "variable");
  // "lang" is the request's own, even when a variable of that name is set.
  request_->setVar("lang", "xx");
  EXPECT_EQ(expand("[{lang}]"), "[]");
  // Feature groups come before the variables.
  request_->setVar("RXQ_CFG_NO_SUCH_GROUP", "1");
  EXPECT_EQ(expand("{RXQ_CFG_NO_SUCH_GROUP}."), ".");
  EXPECT_EQ(expand("{Sys_contact}."), ".");
  EXPECT_EQ(expand("{paramsname_-1}").empty(), false);
}

// The five characters special to HTML are replaced in a parameter's value, which matters here
// because the tag stands inside a quoted attribute. Request variables differ: the List cases show
// their markup passing through unchanged.
TEST_F(TemplateTest, OutsideTextIsEscaped) {
  ASSERT_TRUE(params_.set("sys_contact", "a\"b<i>c</i>&'"));
  EXPECT_EQ(expand("<input value=\"{sys_contact}\">"), "<input value=\"a&quot;b&lt;i&gt;c&lt;/i&gt;&amp;&#39;\">");
}

TEST_F(TemplateTest, IncludesStayBelowTheTemplatesAndNestOnlySoDeep) {
  ASSERT_TRUE(root_.add("/inc/part.html", "[{ErrMsg}]"));
  // The page prints one x and then includes itself, so the length of the output equals the number
  // of nested includes that were allowed.
  ASSERT_TRUE(root_.add("/self.html", "x{.self.html}"));
  // Written by path instead of through root_.add, this is a real file for the two climbing
  // includes below to aim at; they must give nothing.
  ASSERT_TRUE(writeWholeFile(root_.path() + "/romfs/secret.html", "secret"));
  EXPECT_EQ(expand("<{.inc/part.html}>"), "<[Bad value]>");
  EXPECT_EQ(expand("<{./inc/part.html}>"), "<[Bad value]>");
  EXPECT_EQ(expand("<{.missing.html}>"), "<>");
  EXPECT_EQ(expand("<{./../secret.html}>"), "<>");
  EXPECT_EQ(expand("<{./inc/../../secret.html}>"), "<>");
  EXPECT_EQ(expand("{.self.html}"), std::string(TEMPLATE_MAX_INCLUDE_DEPTH, 'x'));
}

// The body asks for 100 times 10 characters against a limit of 200. The output must stay short and
// carry the message, while the returned count goes above the limit, which lets a caller notice the
// overrun.
TEST_F(TemplateTest, OverrunTextReplacesTheStartOfTheOutput) {
  const std::string text = "{[100]0123456789}";
  std::string out;
  // The context holds a pointer to the text, so the string has to outlive the expansion.
  TemplateContext ctx{&text, 0, request_.get(), 0};
  const int count = expandTemplate(ctx, out, 200, TEMPLATE_NO_INDEX, 0xff);
  EXPECT_NE(out.find("ERROR BUFFER OVERRUN?!"), std::string::npos);
  EXPECT_LT(out.size(), 400u);
  EXPECT_GT(count, 200);
}

// Expansion begins as if already inside a script, so the first tag is left as written and the
// closing script tag switches normal expansion back on.
TEST_F(TemplateTest, ScriptModeFromTheStart) {
  EXPECT_EQ(expand("{ErrMsg}</script>{ErrMsg}", TEMPLATE_NO_INDEX | TEMPLATE_SCRIPT_MODE), "{ErrMsg}</script>Bad value");
}

TEST_F(TemplateTest, VariablesStoreBreaksBeforeNewlines) {
  request_->setVar("Text", "one\ntwo");
  EXPECT_STREQ(request_->findVar("Text"), "one<br>\ntwo");
  // The third argument limits how many characters are stored; a negative one stores no variable at
  // all, so the lookup gives null.
  request_->setVar("Cut", "abcdef", 3);
  EXPECT_STREQ(request_->findVar("Cut"), "abc");
  request_->setVar("Negative", "x", -1);
  EXPECT_EQ(request_->findVar("Negative"), nullptr);
}

TEST_F(TemplateTest, FormArgumentsAreDecodedOnceAndLookupsChangeNothing) {
  // "%2541" must become "%41"; a second decoding would turn it into "A". The username argument
  // comes first to prove that names are matched whole, and the later "name=c" must lose to the
  // first.
  request_->setFormArguments("username=a&name=b%2541&empty=&name=c&plus=x+y");
  EXPECT_STREQ(request_->getArg("name"), "b%41");
  EXPECT_STREQ(request_->getArg("name"), "b%41");
  EXPECT_STREQ(request_->getArg("username"), "a");
  // An argument present without a value gives an empty string, whereas an absent one gives null.
  EXPECT_STREQ(request_->getArg("empty"), "");
  EXPECT_STREQ(request_->getArg("plus"), "x y");
  EXPECT_EQ(request_->getArg("nam"), nullptr);
}

TEST_F(TemplateTest, SettingsFormSetsWhatUsersMaySet) {
  ASSERT_TRUE(params_.set("sys_contact", "old"));
  ASSERT_TRUE(params_.set("usb_manu_1", "keep"));
  // The contact decodes to O'Neil "<b>" and loses its trailing spaces. usb_manu_1 is refused
  // although the test itself could set it, and sessKeys is reached through a name with two leading
  // underscores.
  request_->setFormArguments("sys_contact=O%27Neil+%22%3Cb%3E%22++&usb_manu_1=changed&Port_3=x&Port_40=y&__sessKeys=off");
  // Starts with bits set to show that the call replaces the mask: Port_3 leaves 8, and Port_40
  // adds nothing, as it lies beyond 32 bits.
  uint32_t mask = 0xffff;
  EXPECT_EQ(request_->applyFormParams("Port_", &mask), 2);
  EXPECT_EQ(mask, 1u << 3);
  EXPECT_EQ(paramTable().find("sys_contact")->savedText(), "O'Neil \"<b>\"");
  EXPECT_EQ(paramTable().find("usb_manu_1")->savedText(), "keep");
  EXPECT_EQ(paramTable().find("sessKeys")->isOn(), 0);
}

// The parameters are applied before the redirect is answered, so the page fetched next already
// shows the new value. Both the prefix and the mask may be null when no numbered fields are
// wanted.
HandlerResult settingsHandler(HttpRequest* request) {
  request->applyFormParams(nullptr, nullptr);
  return request->redirect("/show.html", false, nullptr);
}

const PageEntry roundTripPages[] = {
    {"trWavelo", 0, 1, nullptr},
    {"/show.html", 0, 0, nullptr},
    {"/set.cgi", 0, 0, settingsHandler},
};

// Sending happens on a second thread while run() works on this one. The join must come before the
// return, since the lambda refers to local objects and destroying an unjoined thread ends the
// program.
std::string exchange(const std::string& text) {
  DrivenRequest driven;
  std::thread client([&] { driven.send(text); });
  driven.run();
  client.join();
  return driven.answer();
}

// A value with quotes and markup posted by a form comes back in the form's field as the same text, and inert.
TEST(TemplateRoundTrip, PostedValueIsShownUnchangedAndInert) {
  HostRuleScope hosts(HostRuleScope::EVERY_HOST);
  WebRoot root;
  ParamScope params;
  ASSERT_TRUE(params.set("sys_contact", "x"));
  ASSERT_TRUE(root.add("/show.html", "<input name=\"sys_contact\" value=\"{sys_contact}\">"));
  PageSet pages(roundTripPages, 3);
  // The page set lives on the stack, so the deleter does nothing and the active set has to be
  // cleared before this function returns. From here on only expectations are used, because an
  // assertion would leave early and skip that.
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  const std::string value = "A \"quote\" <script>alert('x')</script> & more";
  // The ampersand is sent as %26, since a bare one would end the value and start another argument.
  const std::string body = "sys_contact=A+%22quote%22+%3Cscript%3Ealert%28%27x%27%29%3C%2Fscript%3E+%26+more";
  const std::string posted = exchange("POST /set.cgi HTTP/1.1\r\nHost: dev\r\nSec-Fetch-Site: same-origin\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(posted.compare(0, 12, "HTTP/1.1 302"), 0) << posted;
  // The parameter keeps the raw text; escaping happens only when the page is expanded.
  EXPECT_EQ(paramTable().find("sys_contact")->savedText(), value);
  const std::string shown = exchange("GET /show.html HTTP/1.1\r\nHost: dev\r\n\r\n");
  setActivePageSet(nullptr);
  EXPECT_NE(shown.find("value=\"A &quot;quote&quot; &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more\">"),
            std::string::npos)
      << shown;
  // The page's own markup has no script tag, so finding one would mean the value got through
  // unescaped.
  EXPECT_EQ(shown.find("<script>"), std::string::npos) << shown;
}

const PageEntry standardVarPages[] = {
    {"trWavelo", 0, 1, nullptr},
    {"/device/vars.html", 0, 0, nullptr},
    {"/top.html", 0, 0, nullptr},
    {"/plain.html", 0, PAGE_PLAIN, nullptr},
};

// Every page that is not plain gets the standard variables before its handler runs: its folder and file, the
// Host, and the two ports the web server listens on, whatever they are.
TEST(TemplateStandardVars, APageGetsItsFolderFileHostAndTheListeningPorts) {
  HostRuleScope hosts(HostRuleScope::EVERY_HOST);
  WebRoot root;
  // The brackets and bars make an empty variable visible, as in "[|top.html|" for a page at the
  // top level.
  const std::string text = "[{SubDir}|{FileName}|{Host}|{HttpPort}|{HttpsPort}]";
  for (const char* page : {"/device/vars.html", "/top.html", "/plain.html"}) ASSERT_TRUE(root.add(page, text));
  PageSet pages(standardVarPages, 4);
  setActivePageSet(std::shared_ptr<PageSet>(&pages, [](PageSet*) {}));
  // The ports are globals, so they are put back after the loop to keep later tests unaffected.
  const int savedHttp = httpPort;
  const int savedHttps = httpsPort;
  const struct {
    int http;
    int https;
    const char* page;
    const char* expected;
  } cases[] = {
      {80, 443, "/device/vars.html", "[device|vars.html|dev|80|443]"},
      {8080, 8443, "/device/vars.html", "[device|vars.html|dev|8080|8443]"},
      {8080, 8443, "/top.html", "[|top.html|dev|8080|8443]"},
      {8080, 8443, "/plain.html", "[{SubDir}|{FileName}|{Host}|{HttpPort}|{HttpsPort}]"},
  };
  // The same page is asked for under two pairs of ports, which shows that the values are taken
  // afresh for each request.
  for (const auto& c : cases) {
    httpPort = c.http;
    httpsPort = c.https;
    const std::string answer = exchange(std::string("GET ") + c.page + " HTTP/1.1\r\nHost: dev\r\n\r\n");
    EXPECT_EQ(bodyOf(answer), c.expected) << c.page << " " << c.http;
  }
  httpPort = savedHttp;
  httpsPort = savedHttps;
  setActivePageSet(nullptr);
}

}  // namespace
