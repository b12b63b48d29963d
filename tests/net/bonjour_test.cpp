// The mDNS responder's logic without sockets: the instance names and their renaming, probing and announcing, and
// what it sends for a query (answer delays, known answers, truncated queries, legacy unicast, conflicts). The
// messages it would send are captured and read back with the codec.
#include "net/bonjour.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/connection.h"
#include "base/rootpath.h"
#include "params/identity.h"
#include "params/param.h"
#include "params/ptable.h"
#include "support/testutil.h"

namespace {

// A responder whose messages are kept as lines of text instead of being sent.
class CapturingResponder : public BonjourTask {
 public:
  // The base gets a null pointer because nothing is sent from here: the transmit override below
  // takes every message the tests look at.
  CapturingResponder() : BonjourTask(nullptr) {}

  // One entry per message: "multicast" or "unicast", then one line per question or record.
  std::vector<std::vector<std::string>> sent;

 protected:
  // A non-null sender means the message answers one querier directly, a null one that it goes to
  // the group. All datagrams of a message land in the same entry, so sent.size() counts messages
  // and not datagrams.
  int transmit(const DnsWriter& message, Connection* sender, int) override {
    std::vector<std::string> lines = {sender ? "unicast" : "multicast"};
    for (int s = 0; s < message.segments(); ++s) describe(message.datagram(s), &lines);
    sent.push_back(lines);
    return 1;
  }

 private:
  // Joins the labels with dots and escapes nothing, so the result is for comparing text only. The
  // labels "_http", "_tcp" and "local" become "_http._tcp.local".
  static std::string dotted(const DnsName& name) {
    std::string out;
    for (const std::string& label : name) out += (out.empty() ? "" : ".") + label;
    return out;
  }
  // Reads one datagram back into text: a line for the header, then one per question or record in
  // wire order. Reading stops without a word at the first part the codec rejects. The missing
  // lines then make the comparison in the test fail.
  static void describe(const std::vector<uint8_t>& d, std::vector<std::string>* lines) {
    DnsReader reader(d.data(), static_cast<int>(d.size()));
    DnsHeader header;
    if (!reader.header(&header)) return;
    char text[256];
    // The id is printed in decimal and the flags in hex, so an id of 0x4242 shows as 16962 and an
    // authoritative response as flags 8400.
    snprintf(text, sizeof text, "id %u flags %04x", header.id, header.flags);
    lines->push_back(text);
    // The order must match header.counts, which follows the wire: questions, answers, authority
    // records, additional records.
    static const char* sections[4] = {"QD", "AN", "NS", "AR"};
    for (int section = 0; section < 4; ++section) {
      for (int i = 0; i < header.counts[section]; ++i) {
        DnsName name;
        // Questions have no lifetime and no data, so they need their own reader and a shorter
        // line.
        if (section == 0) {
          uint16_t type = 0, rclass = 0;
          if (!readQuestion(&reader, &name, &type, &rclass)) return;
          snprintf(text, sizeof text, "QD %s %u", dotted(name).c_str(), type);
          lines->push_back(text);
          continue;
        }
        DnsRecord record;
        if (!readRecord(&reader, &record)) return;
        // The class is in hex to make the cache-flush bit visible: 8001 is class IN with the bit
        // set, 0001 without it.
        snprintf(text, sizeof text, "%s %s %u %04x %u", sections[section], dotted(record.name).c_str(), record.type,
                 record.rclass, record.ttl);
        std::string line = text;
        DnsName data;
        // Names inside record data may be compressed with pointers to earlier parts of the
        // message, so they are read by their offset in the whole datagram and not from the
        // record's bytes alone.
        if (record.type == dnsTypePtr && reader.nameAt(record.dataOffset, &data)) line += " " + dotted(data);
        // SRV data starts with priority, weight and port, two bytes each, so the port is at offset
        // 4 and the target name at offset 6.
        if (record.type == dnsTypeSrv && reader.nameAt(record.dataOffset + 6, &data)) {
          const uint8_t* port = d.data() + record.dataOffset + 4;
          // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
          line += " " + std::to_string(port[0] << 8 | port[1]) + " " + dotted(data);
        }
        if (record.type == dnsTypeA && record.dataLength == 4) {
          const uint8_t* a = d.data() + record.dataOffset;
          snprintf(text, sizeof text, " %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
          line += text;
        }
        lines->push_back(line);
      }
    }
  }
};

using Lines = std::vector<std::string>;

// The assertion leaves only this helper when the name is unknown, which avoids using the null
// pointer. The calling test is marked as failed but runs on.
void setParam(const char* name, const char* value) {
  Param* param = paramTable().find(name);
  ASSERT_NE(nullptr, param) << name;
  param->set(value);
}

std::string paramText(const char* name) {
  char text[256] = "";
  paramTable().find(name)->toText(text, sizeof text, false);
  return text;
}

// Both names follow from the product_params file that SetUp writes: the host is default_name, and
// the default instance name is product_name, an at sign and default_name. A change there has to be
// made here too.
const char* const kHost = "QZV-ABCDEF.local";
const char* const kInstance = "QZV Juniper USB server@QZV-ABCDEF";

// Gives each test a known device identity and address under a temporary root. The root prefix, the
// identity and the parameters are shared by the whole process, so they are put back afterwards.
class BonjourLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the prefix is changed, since TearDown needs the old value.
    savedRoot_ = rootPrefix();
    mkdir(root_.file("proc").c_str(), 0755);
    ASSERT_TRUE(writeWholeFile(root_.file("proc/product_params"),
                               "product_name=QZV Juniper USB server\ndefault_name=QZV-ABCDEF\n"));
    // The file has to be in place and the prefix set before the identity is reloaded, or the
    // reload would not see the test's product and host names.
    setRootPrefix(root_.path());
    reloadDeviceIdentity();
    setParam("ip_addr", "198.18.0.2");
    // An empty setting selects the default instance name. Tests that need another name set it
    // before they build a responder's name.
    setParam("bonjour_name", "");
  }
  void TearDown() override {
    setParam("bonjour_name", "");
    // The prefix goes back before the reload, so that the identity is read again from the earlier
    // root and not from the temporary one.
    setRootPrefix(savedRoot_);
    reloadDeviceIdentity();
  }

  // A responder past its announcement, answering.
  void announce(CapturingResponder* responder) {
    responder->buildInstanceName();
    // Steps of 25 ticks are the 250 ms between probes, a tick being 10 ms. The probes go out at
    // ticks 100, 125 and 150 and the announcement at 175, which brings the state to 4. Tests that
    // reckon from the last multicast rely on that 175.
    for (uint64_t t = 100; responder->probeState() != 4; t += 25) responder->advanceProbe(t);
    // Drops the six probe messages and the announcement, so that a test sees only what its own
    // queries cause.
    responder->sent.clear();
  }

  // A query: questions "name type", known answers "name type ttl [data name]".
  static std::vector<uint8_t> query(const std::vector<std::pair<std::string, uint16_t>>& questions,
                                    const std::vector<std::pair<std::pair<std::string, uint16_t>, uint32_t>>& known,
                                    uint16_t flags = 0, uint16_t id = 0, const std::string& ptrData = "") {
    DnsWriter writer(id, flags);
    for (const auto& [name, type] : questions) writer.question(split(name), type, dnsClassIn);
    // Known answers go into the answer section of the query. All of them share the one ptrData
    // name as their data; where it is left out, as for the known SRV record, the name has no
    // labels.
    for (const auto& [question, ttl] : known) {
      DnsData data;
      data.kind = DnsData::NAME;
      data.name = split(ptrData);
      writer.record(dnsAnswer, split(question.first), question.second, dnsClassIn, ttl, data);
    }
    return writer.datagram(0);
  }
  // The inverse of dotted() for names whose labels hold no dot themselves. A trailing dot adds no
  // empty label, because the rest is added only if something is left.
  static DnsName split(const std::string& dotted) {
    DnsName name;
    size_t start = 0;
    for (size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1)
      name.push_back(dotted.substr(start, dot - start));
    if (start < dotted.size()) name.push_back(dotted.substr(start));
    return name;
  }

  TempDir root_;
  std::string savedRoot_;
};

// A name that contains the host name, as the default does, is left alone by renames. Other names
// carry a number from 2 up. A space and one or two digits in parentheses at the end count as that
// number: "Printer (7)" renamed twice is "Printer (9)", and 99 is followed by 2. "Printer (123)"
// and "Printer(5)" do not match the form, so they get a number of their own appended.
TEST_F(BonjourLogic, InstanceNamesAndRenames) {
  struct Case {
    const char* configured;
    int renames;
    const char* label;
  } cases[] = {
      {"", 0, kInstance},
      {"", 2, kInstance},
      {"Box QZV-ABCDEF", 0, "Box QZV-ABCDEF"},
      {"Box QZV-ABCDEF", 1, "Box QZV-ABCDEF"},
      {"Printer", 0, "Printer (2)"},
      {"Printer", 1, "Printer (3)"},
      {"Printer (7)", 0, "Printer (7)"},
      {"Printer (7)", 2, "Printer (9)"},
      {"Printer (99)", 1, "Printer (2)"},
      {"Printer (123)", 0, "Printer (123) (2)"},
      {"Printer(5)", 0, "Printer(5) (2)"},
  };
  for (const Case& c : cases) {
    setParam("bonjour_name", c.configured);
    // A new responder for each case, so that no rename counter carries over from the case before.
    CapturingResponder responder;
    responder.loadCounter();
    responder.buildInstanceName();
    for (int i = 0; i < c.renames; ++i) responder.rename();
    EXPECT_EQ(c.label, responder.instanceLabel()) << c.configured << " " << c.renames;
    EXPECT_EQ(c.label, bonjourCurrentName());
  }
  // A name whose number makes it longer than a label gives way before the number, at a character boundary, so that
  // each rename claims a new name: "ab" and 31 two-byte letters are 64 bytes, and with " (2)" only 59 bytes are left,
  // the 59th of which would split a letter.
  std::string accented = "ab";
  // Each letter is two bytes in UTF-8, so the name has 2 + 62 = 64 bytes. Cutting at 58 keeps "ab"
  // and 28 whole letters.
  for (int i = 0; i < 31; ++i) accented += "\xc3\xa9";
  // A label holds at most 63 bytes. " (2)" takes 4 of them and leaves 59 for the name; after eight
  // renames the number is 10, " (10)" takes 5, and one more letter has to go.
  const std::string sixty(60, 'A');
  const struct {
    std::string configured;
    int renames;
    std::string label;
  } longCases[] = {
      {accented, 0, accented.substr(0, 58) + " (2)"},
      {accented, 1, accented.substr(0, 58) + " (3)"},
      {sixty, 0, sixty.substr(0, 59) + " (2)"},
      {sixty, 1, sixty.substr(0, 59) + " (3)"},
      {sixty, 8, sixty.substr(0, 58) + " (10)"},
      {sixty.substr(0, 59) + " (2)", 1, sixty.substr(0, 59) + " (3)"},
  };
  for (const auto& c : longCases) {
    setParam("bonjour_name", c.configured.c_str());
    // Makes sure that the setting kept the whole name. If the parameter had cut it, the case would
    // pass or fail for the wrong reason.
    ASSERT_EQ(c.configured, paramText("bonjour_name"));
    CapturingResponder responder;
    responder.loadCounter();
    responder.buildInstanceName();
    for (int i = 0; i < c.renames; ++i) responder.rename();
    EXPECT_EQ(c.label, responder.instanceLabel()) << c.configured << " " << c.renames;
    // Renames concern the instance name only; the host label stays as the identity gave it.
    EXPECT_EQ("QZV-ABCDEF", responder.hostLabel());
  }
}

TEST_F(BonjourLogic, ProbesThreeTimesThenAnnouncesAndKeepsTheNumberedName) {
  setParam("bonjour_name", "Printer");
  CapturingResponder responder;
  responder.loadCounter();
  responder.buildInstanceName();
  // Nothing before 250 ms have passed since the last step.
  for (uint64_t t : {100, 110, 124, 125, 149, 150, 175, 199, 200}) responder.advanceProbe(t);
  // Of the nine ticks only 100, 125, 150 and 175 do anything: three passes of two messages each,
  // then one announcement.
  ASSERT_EQ(7u, responder.sent.size());
  // Probes ask for type 255, any record, and put the records the responder wants to claim into the
  // authority section. These have class 0001 because nothing is owned yet.
  const Lines hostProbe = {"multicast", "id 0 flags 0000", std::string("QD ") + kHost + " 255",
                           std::string("NS ") + kHost + " 1 0001 60 198.18.0.2"};
  const Lines serviceProbe = {"multicast",
                              "id 0 flags 0000",
                              "QD Printer (2)._https._tcp.local 255",
                              "QD Printer (2)._http._tcp.local 255",
                              std::string("NS Printer (2)._https._tcp.local 33 0001 60 443 ") + kHost,
                              std::string("NS Printer (2)._http._tcp.local 33 0001 60 80 ") + kHost};
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(hostProbe, responder.sent[2 * pass]);
    EXPECT_EQ(serviceProbe, responder.sent[2 * pass + 1]);
  }
  // Flags 8400 mark an authoritative response. SRV, TXT and A records belong to this device alone
  // and carry the cache-flush bit. The PTR records do not, since other devices answer for the same
  // service type and their entries must survive in the caches.
  const Lines announcement = {"multicast",
                              "id 0 flags 8400",
                              std::string("AN Printer (2)._https._tcp.local 33 8001 60 443 ") + kHost,
                              "AN _https._tcp.local 12 0001 7200 Printer (2)._https._tcp.local",
                              "AN Printer (2)._https._tcp.local 16 8001 60",
                              std::string("AN Printer (2)._http._tcp.local 33 8001 60 80 ") + kHost,
                              "AN _http._tcp.local 12 0001 7200 Printer (2)._http._tcp.local",
                              "AN Printer (2)._http._tcp.local 16 8001 60",
                              std::string("AN ") + kHost + " 1 8001 60 198.18.0.2"};
  EXPECT_EQ(announcement, responder.sent[6]);
  EXPECT_EQ(4, responder.probeState());
  // The numbered name is taken into the settings once announced, and the counter starts again.
  EXPECT_EQ("Printer (2)", paramText("bonjour_name"));
  // With the counter back at 0, the first rename would make it 1, which is raised to 2 and gives
  // the name already in use. Only the second rename moves on to 3.
  EXPECT_EQ(0, responder.renameCounter());
  responder.rename();
  EXPECT_EQ("Printer (2)", responder.instanceLabel()) << "counter 1 is raised to 2";
  responder.rename();
  EXPECT_EQ("Printer (3)", responder.instanceLabel());
}

TEST_F(BonjourLogic, QueriesAndWhatIsSent) {
  const std::string https = std::string(kInstance) + "._https._tcp.local";
  const std::string http = std::string(kInstance) + "._http._tcp.local";
  const std::string hostA = std::string(kHost) + " 1 8001 60 198.18.0.2";
  struct Step {
    // An empty message means that no datagram arrives in this step and only the delayed answers
    // are run.
    std::vector<uint8_t> message;
    // 5353 is the mDNS port. Another source port marks a plain DNS resolver, which gets its own id
    // and question back, the 0100 flag kept (8400 becomes 8500), and records without the
    // cache-flush bit.
    uint16_t port;
    uint64_t at;         // the tick of the datagram
    uint64_t checkAt;    // then the delayed answers at this tick (0: none)
    std::vector<Lines> sent;
  };
  struct Case {
    const char* what;
    // The first delayed answer is due 3 ticks after its query: asked at 1000, nothing at 1002,
    // sent at 1003. The limit of once a second is 100 ticks: after a multicast at 1000 the host's
    // record is held back at 1050 and 1099 and sent again at 1100. At 1099 the SRV answer also
    // goes without the address record that it otherwise brings along.
    std::vector<Step> steps;
  } cases[] = {
      {"the host name's A record at once, cache-flush set",
       {{query({{kHost, dnsTypeA}}, {}), 5353, 1000, 0, {{"multicast", "id 0 flags 8400", "AN " + hostA}}}}},
      {"a browse query answered after the delay with the additional records",
       {{query({{"_http._tcp.local", dnsTypePtr}}, {}), 5353, 1000, 1002, {}},
        {{}, 0, 0, 1003,
         {{"multicast", "id 0 flags 8400", "AN _http._tcp.local 12 0001 7200 " + http,
           "AR " + http + " 33 8001 60 80 " + kHost, "AR " + http + " 16 8001 60", "AR " + hostA}}}}},
      {"a browse query whose PTR is known gets nothing",
       {{query({{"_http._tcp.local", dnsTypePtr}}, {{{"_http._tcp.local", dnsTypePtr}, 7200}}, 0, 0, http), 5353,
         1000, 1020, {}}}},
      {"a known PTR with half its time left does not count",
       {{query({{"_http._tcp.local", dnsTypePtr}}, {{{"_http._tcp.local", dnsTypePtr}, 3600}}, 0, 0, http), 5353,
         1000, 1003,
         {{"multicast", "id 0 flags 8400", "AN _http._tcp.local 12 0001 7200 " + http,
           "AR " + http + " 33 8001 60 80 " + kHost, "AR " + http + " 16 8001 60", "AR " + hostA}}}}},
      {"a known SRV leaves the TXT answer",
       {{query({{https, dnsTypeSrv}, {https, dnsTypeTxt}}, {{{https, dnsTypeSrv}, 60}}), 5353, 1000, 0,
         {{"multicast", "id 0 flags 8400", "AN " + https + " 16 8001 60"}}}}},
      {"a truncated query waits for the querier's next datagram",
       {{query({{https, dnsTypeSrv}}, {}, dnsFlagTruncated), 5353, 1000, 0, {}},
        {query({}, {}), 5353, 1001, 0,
         {{"multicast", "id 0 flags 8400", "AN " + https + " 33 8001 60 443 " + kHost, "AR " + hostA}}}}},
      {"a query from another port gets a unicast reply and the multicast answer",
       {{query({{kHost, dnsTypeA}}, {}, 0x0100, 0x4242), 12345, 1000, 0,
         {{"unicast", "id 16962 flags 8500", std::string("QD ") + kHost + " 1",
           std::string("AN ") + kHost + " 1 0001 60 198.18.0.2"},
          {"multicast", "id 0 flags 8400", "AN " + hostA}}}}},
      {"the enumeration of service types after the delay, one PTR record per service type",
       {{query({{"_services._dns-sd._udp.local", dnsTypePtr}}, {}), 5353, 1000, 1003,
         {{"multicast", "id 0 flags 8400", "AN _services._dns-sd._udp.local 12 0001 7200 _https._tcp.local",
           "AN _services._dns-sd._udp.local 12 0001 7200 _http._tcp.local"}}}}},
      {"a service type the querier knows is left out of the enumeration",
       {{query({{"_services._dns-sd._udp.local", dnsTypePtr}}, {{{"_services._dns-sd._udp.local", dnsTypePtr}, 7200}},
               0, 0, "_http._tcp.local"),
         5353, 1000, 1003,
         {{"multicast", "id 0 flags 8400", "AN _services._dns-sd._udp.local 12 0001 7200 _https._tcp.local"}}}}},
      {"a record goes to the group at most once a second, however often it is asked for",
       {{query({{kHost, dnsTypeA}}, {}), 5353, 1000, 0, {{"multicast", "id 0 flags 8400", "AN " + hostA}}},
        {query({{kHost, dnsTypeA}}, {}), 5353, 1050, 0, {}},
        {query({{kHost, dnsTypeA}, {https, dnsTypeSrv}}, {}), 5353, 1099, 0,
         {{"multicast", "id 0 flags 8400", "AN " + https + " 33 8001 60 443 " + kHost}}},
        {query({{kHost, dnsTypeA}}, {}), 5353, 1100, 0, {{"multicast", "id 0 flags 8400", "AN " + hostA}}}}},
      {"a name of no one's", {{query({{"other.local", dnsTypeA}, {"_ipp._tcp.local", dnsTypePtr}}, {}), 5353, 1000, 1020, {}}}},
  };
  for (const Case& c : cases) {
    CapturingResponder responder;
    // The announcement was at tick 175 and the first queries come at 1000, so the limit of once a
    // second holds nothing back at the start of a case.
    announce(&responder);
    for (const Step& step : c.steps) {
      if (!step.message.empty()) {
        // Has no socket behind it. transmit() looks only at whether a sender was passed, to tell a
        // direct reply from a multicast.
        Connection sender(nullptr, nullptr, -1);
        responder.handleMessage(step.message.data(), static_cast<int>(step.message.size()), step.port, &sender,
                                step.at);
      }
      if (step.checkAt) responder.answerDelayed(step.checkAt);
      EXPECT_EQ(step.sent, responder.sent) << c.what;
      // Cleared after each step, so that every step lists only its own messages.
      responder.sent.clear();
    }
  }
}

// A question with the unicast-response bit gets directly what the group saw within a quarter of its lifetime;
// what the group has not seen that lately goes to the group.
TEST_F(BonjourLogic, AQuestionForAUnicastResponseGetsWhatTheGroupSawLatelyDirectly) {
  const std::string hostA = std::string(kHost) + " 1 8001 60 198.18.0.2";
  CapturingResponder responder;
  announce(&responder);  // the records went to the group at tick 175; a quarter of 60 s is 1500 ticks
  DnsWriter writer(0, 0);
  // In a question, the top bit of the class asks for a unicast response; in a record the same bit
  // is cache-flush.
  writer.question(split(kHost), dnsTypeA, static_cast<uint16_t>(dnsClassIn | 0x8000));
  const std::vector<uint8_t> asked = writer.datagram(0);
  Connection sender(nullptr, nullptr, -1);
  // Counted from tick 175, 1000 and 1600 are 825 and 1425 ticks later, within the 1500, while 1700
  // is 1525 later and goes to the group. That multicast starts the count anew, so 1750 is answered
  // directly. The direct replies do not count as seen by the group, or the one at 1600 would have
  // made 1700 a unicast too.
  struct Step {
    uint64_t at;
    const char* how;
  } steps[] = {{1000, "unicast"}, {1600, "unicast"}, {1700, "multicast"}, {1750, "unicast"}};
  for (const Step& step : steps) {
    responder.handleMessage(asked.data(), static_cast<int>(asked.size()), 5353, &sender, step.at);
    const std::vector<std::string> expected = {step.how, "id 0 flags 8400", "AN " + hostA};
    ASSERT_EQ(1u, responder.sent.size()) << step.at;
    EXPECT_EQ(expected, responder.sent[0]) << step.at;
    responder.sent.clear();
  }
}

// The delay is not random but goes through 3, 6, 9 and 12 ticks and starts over, which lets the
// test name the exact tick of each answer.
TEST_F(BonjourLogic, AnswerDelaysTakeTheirTurns) {
  CapturingResponder responder;
  announce(&responder);
  const std::vector<uint8_t> browse = query({{"_https._tcp.local", dnsTypePtr}}, {});
  uint64_t now = 1000;
  for (int delay : {3, 6, 9, 12, 3}) {
    responder.handleMessage(browse.data(), static_cast<int>(browse.size()), 5353, nullptr, now);
    // answerDelay() gives the tick at which the answer is due, not the length of the wait: 1003
    // for the first query at 1000.
    EXPECT_EQ(now + static_cast<uint64_t>(delay), responder.answerDelay());
    // One tick early must send nothing; the due tick itself must send exactly one message.
    responder.answerDelayed(now + static_cast<uint64_t>(delay) - 1);
    EXPECT_TRUE(responder.sent.empty());
    responder.answerDelayed(now + static_cast<uint64_t>(delay));
    EXPECT_EQ(1u, responder.sent.size());
    responder.sent.clear();
    // Queries far enough apart that each answer may go to the group again.
    now += 200;
  }
}

TEST_F(BonjourLogic, HostileAndOversizedQueriesAreDropped) {
  CapturingResponder responder;
  announce(&responder);
  std::vector<uint8_t> many = query({{kHost, dnsTypeA}}, {});
  // Bytes 4 and 5 of the header are the question count, high byte first. The message still holds a
  // single question.
  many[5] = 101;  // 101 questions claimed
  EXPECT_FALSE(responder.handleMessage(many.data(), static_cast<int>(many.size()), 5353, nullptr, 1000));
  // A question for the host name followed by one that runs past the end: nothing asked is answered.
  std::vector<uint8_t> cut = query({{kHost, dnsTypeA}, {"_http._tcp.local", dnsTypePtr}}, {});
  // Three questions are claimed and two are present, so reading fails after both were understood.
  // Neither the immediate answer for the host nor the delayed one for the service type may come of
  // it.
  cut[5] = 3;
  EXPECT_FALSE(responder.handleMessage(cut.data(), static_cast<int>(cut.size()), 5353, nullptr, 1000));
  // A looping name.
  const uint8_t loop[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
  EXPECT_FALSE(responder.handleMessage(loop, sizeof loop, 5353, nullptr, 1000));
  // Far beyond the longest delay of 12 ticks, so an answer left over from one of the dropped
  // messages would show up here.
  responder.answerDelayed(2000);
  EXPECT_TRUE(responder.sent.empty());
  // Dropped messages must leave no row marked, or a later valid query would send answers that
  // nobody asked for.
  for (int row = 0; row < BonjourTask::ROWS; ++row) EXPECT_EQ(0, responder.row(row).pending);
}

TEST_F(BonjourLogic, ConflictsDuringProbing) {
  // The name that "Printer" is given at first, so the foreign SRV record claims exactly what the
  // responder is probing for.
  const std::string srvOwner = "Printer (2)._http._tcp.local";
  struct Case {
    const char* what;
    const char* configured;
    uint16_t type;
    std::string owner;
    // Raw record data. For SRV: priority 0, weight 0, the port and the target peer.local. The port
    // bytes 1f 90 are 8080, above the responder's own 80, and 0 8 is below it; both lose the name
    // during probing.
    std::vector<uint8_t> data;
    const char* label;  // the instance label afterwards
  } cases[] = {
      {"another SRV with a higher port renames a numbered name", "Printer", dnsTypeSrv, srvOwner,
       {0, 0, 0, 0, 0x1f, 0x90, 4, 'p', 'e', 'e', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0}, "Printer (3)"},
      {"an answer with a lower port also renames while probing", "Printer", dnsTypeSrv, srvOwner,
       {0, 0, 0, 0, 0, 8, 4, 'p', 'e', 'e', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0}, "Printer (3)"},
      {"another address for the host name: probing again, the host keeps its name", "", dnsTypeA, kHost,
       {198, 18, 0, 9}, kInstance},
      {"a conflict on the host name also moves a numbered instance name on", "Printer", dnsTypeA, kHost,
       {198, 18, 0, 1}, "Printer (3)"},
  };
  for (const Case& c : cases) {
    setParam("bonjour_name", c.configured);
    CapturingResponder responder;
    responder.loadCounter();
    responder.buildInstanceName();
    responder.advanceProbe(100);
    responder.advanceProbe(125);
    // Two of the three probes are out, so the conflict arrives at tick 130 in the middle of
    // probing, before the step due at 150.
    ASSERT_EQ(2, responder.probeState());
    DnsWriter answer(0, dnsFlagResponse | dnsFlagAuthoritative);
    DnsData data;
    data.bytes = c.data;
    answer.record(dnsAnswer, split(c.owner), c.type, dnsClassIn | dnsCacheFlush, 120, data);
    const std::vector<uint8_t> d = answer.datagram(0);
    // Removes the probes sent so far, since the check below is that the conflict itself sends
    // nothing.
    responder.sent.clear();
    EXPECT_TRUE(responder.handleMessage(d.data(), static_cast<int>(d.size()), 5353, nullptr, 130)) << c.what;
    // The state is back at 0: all three probes have to be sent again before anything is announced,
    // even where the name did not change.
    EXPECT_EQ(0, responder.probeState()) << c.what;
    EXPECT_EQ(c.label, responder.instanceLabel()) << c.what;
    EXPECT_EQ("QZV-ABCDEF", responder.hostLabel()) << c.what;
    EXPECT_TRUE(responder.sent.empty()) << c.what;
  }

  // After the announcement, a record of the own data is no conflict; one that sorts lower is not lost, and only
  // restarts probing.
  setParam("bonjour_name", "");
  CapturingResponder responder;
  announce(&responder);
  // The first address equals the responder's own and the second sorts below it. Both are handled
  // before the checks, which therefore look at the outcome of the two together.
  for (const std::vector<uint8_t>& address : {std::vector<uint8_t>{198, 18, 0, 2}, std::vector<uint8_t>{198, 18, 0, 1}}) {
    DnsWriter answer(0, dnsFlagResponse);
    DnsData data;
    data.bytes = address;
    answer.record(dnsAnswer, split(kHost), dnsTypeA, dnsClassIn, 120, data);
    const std::vector<uint8_t> d = answer.datagram(0);
    responder.handleMessage(d.data(), static_cast<int>(d.size()), 5353, nullptr, 5000);
  }
  // Probing is to start over, which shows as -1 here and not as the 0 that a conflict during
  // probing leaves. The name is kept, because the responder's own data sorts higher.
  EXPECT_EQ(-1, responder.probeState());
  EXPECT_EQ(kInstance, responder.instanceLabel());
}

}  // namespace
