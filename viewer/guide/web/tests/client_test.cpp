// The web guide client against a local stand-in server on 127.0.0.1 that the test starts (and
// that ends by itself): nothing is sent without a host, bodies arrive as the server sent them
// (curl fetches the same URLs), and time-outs, size caps, redirects to another host and bad
// statuses give errors.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <fstream>
#include <optional>

#include "gui/application.h"
#include "settings/pvr_registry.h"
#include "vantra/testing.h"
#include "web/client.h"
#include "web/import.h"
#include "web/web_guide.h"

using namespace vantra::guide::web;
namespace vt = vantra::testing;

namespace {

// Gives each test its own server process, settings home and served directory, with one Qt
// application shared by the suite. SetUp starts the script and learns its port from the first
// output line; Serve drops answer files into the directory the script was given, and Get or Wait
// runs the Qt event loop until the client's callback has stored a result. Log returns the request
// log from that same directory, which is how the tests prove that a call sent nothing.
class WebClient : public ::testing::Test {
 protected:
  // Qt allows one application object per process, so it is made once for the suite. It keeps a
  // reference to argc and uses argv later, hence the statics, which outlive this function.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "guide_web_client_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new gui::Application(argc, argv, gui::Platform::Offscreen);
  }

  void SetUp() override {
    server_.start("python3", {GUIDE_SERVER_SCRIPT, QString::fromStdString(dir_.path().string()), "40"});
    // The port line doubles as the ready signal. A fatal failure in SetUp makes gtest skip the
    // test body, and text that is no number becomes 0, which the check on the port catches.
    ASSERT_TRUE(server_.waitForReadyRead(10000));
    port_ = server_.readLine().trimmed().toInt();
    ASSERT_GT(port_, 0);
    host_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The process is ended and reaped here, while the directory it works in still exists.
    server_.kill();
    server_.waitForFinished(5000);
  }

  // The file name is the request path and query with "/", "?", "=" and "&" turned into "_":
  // /korean is "korean", and /update/prerecord.asp?hwserial=S1 is
  // "update_prerecord.asp_hwserial_S1". A type goes into a side file ending in ".type". The
  // temporary streams close at the end of their statements, so the files are complete before a
  // request is made.
  void Serve(const std::string& name, const std::string& body, const std::string& type = "") {
    std::ofstream(dir_ / name, std::ios::binary) << body;
    if (!type.empty()) std::ofstream(dir_ / (name + ".type")) << type;
  }

  // Turns the callback interface into a plain call. The callback writes into a local of this
  // function, so the wait has to stay longer than any time-out given to the client. Without an
  // answer, a default FetchResult comes back.
  FetchResult Get(TWebGuideClient& c, const std::string& url) {
    std::optional<FetchResult> got;
    EXPECT_TRUE(c.Fetch(url, [&](const FetchResult& r) { got = r; }));
    Wait(got);
    return got.value_or(FetchResult{});
  }
  template <typename T>
  static void Wait(const std::optional<T>& got) {
    // Answers are delivered through the event loop of this thread, so it must keep processing
    // events; a plain sleep would hold them back.
    QDeadlineTimer deadline(15000);
    while (!got && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  std::string Log() {
    // A log that does not exist reads as an empty string, the same as a log without requests.
    std::ifstream in(dir_ / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static gui::Application* app_;
  vt::TempHome home_;
  vt::TempDir dir_;
  // Declared after dir_, so it is destroyed before it.
  QProcess server_;
  int port_ = 0;
  std::string host_;
};
gui::Application* WebClient::app_ = nullptr;

}  // namespace

TEST_F(WebClient, OptionsComeFromTheSettings) {
  auto o = ReadWebGuideOptions();  // a fresh home: off, no host, nothing sent
  EXPECT_FALSE(o.enable_internet);
  EXPECT_EQ(o.http.host, "");
  EXPECT_EQ(o.http.timeout_ms, 5000);
  vantra::settings::TPvrRegistry data(HKEY_CURRENT_USER, vantra::settings::kDataKey);
  data.WriteInteger("EnableInternet", 1);
  data.WriteString("SerialNumber", "SN 1/2");
  data.WriteString("WebGuideHost", "http://127.0.0.1:8080");
  data.WriteInteger("WebGuideTimeout", 1500);
  o = ReadWebGuideOptions();
  EXPECT_TRUE(o.enable_internet);
  EXPECT_EQ(o.serial, "SN 1/2");
  EXPECT_EQ(o.http.host, "http://127.0.0.1:8080");
  EXPECT_EQ(o.http.timeout_ms, 1500);
  // EnableInternet is still 1 from above, so the false below comes from this value alone.
  data.WriteInteger("UseStreamingEpg", 1);  // the stream guide in use: no web guide
  // Zero is not taken as a time-out; it reads back as the default 5000.
  data.WriteInteger("WebGuideTimeout", 0);
  o = ReadWebGuideOptions();
  EXPECT_FALSE(o.enable_internet);
  EXPECT_EQ(o.http.timeout_ms, 5000);
}

TEST_F(WebClient, NoHostSendsNothing) {
  // No host, a scheme other than http or https, a user and password in the URL, and a scheme
  // without a host: each leaves the base URL empty.
  for (const char* host : {"", "ftp://127.0.0.1", "http://user:pw@127.0.0.1", "http://"}) {
    TWebGuideClient c({host});
    EXPECT_EQ(c.BaseUrl(), "") << host;
    // The URL points at the running server, so the refusal comes from the client's own host
    // setting and not from an unreachable address.
    EXPECT_FALSE(c.Fetch(host_ + "/update/prerecord.asp?hwserial=S", [](const FetchResult&) { FAIL(); }));
    EXPECT_FALSE(c.Probe([](const FetchResult&) { FAIL(); }));
  }
  // A host without a scheme gets https. Only the resulting text is compared; nothing is fetched.
  TWebGuideClient https({"127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(https.BaseUrl(), "https://127.0.0.1:" + std::to_string(port_));
  // A URL on another host than the setting's is not fetched.
  TWebGuideClient c({host_});
  // Hosts are compared by name, so localhost is refused although it names the same machine. The
  // next line keeps host and port and differs only in the scheme.
  EXPECT_FALSE(c.Fetch("http://localhost:" + std::to_string(port_) + "/x", [](const FetchResult&) { FAIL(); }));
  EXPECT_FALSE(c.Fetch("https://127.0.0.1:" + std::to_string(port_) + "/x", [](const FetchResult&) { FAIL(); }));
  // Gives a wrongly queued request the chance to go out before the log is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(Log(), "");
}

TEST_F(WebClient, BodiesArriveAsServedAndDecoded) {
  const std::string day = "202603140011/G410011000020260314200000010000/x/0/0/0/News/d/1/2/3/g/u/s/0/";
  Serve("update2_default.asp_date_20260314_version_0_id_S1", day);
  Serve("update_prerecord.asp_hwserial_S1", "1/G410011000020260314200000010000/33/");
  Serve("korean", "\xC7\xD1\xB1\xB9/", "text/plain; charset=EUC-KR");
  // The same bytes as above but without a declared type, so the expected text rests on the
  // fallback to CP949 for bytes that are not valid UTF-8.
  Serve("cp949", "\xC7\xD1\xB1\xB9/");
  TWebGuideClient c({host_});
  const std::string url = MakeGuideDayUrl(c.BaseUrl(), "20260314", "S1");
  FetchResult r = Get(c, url);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, day);
  if (vt::have_program("curl")) {
    std::string curl;
    // The proxy option keeps curl on the direct path whatever the environment sets, and the
    // quoting keeps the "&" in the URL away from the shell.
    ASSERT_EQ(vt::run("curl -s --noproxy '*' " + vt::shell_quote(url), &curl), 0);
    EXPECT_EQ(curl, r.text);
  }
  EXPECT_EQ(Get(c, host_ + "/korean").text, "\xED\x95\x9C\xEA\xB5\xAD/");
  EXPECT_EQ(Get(c, host_ + "/cp949").text, "\xED\x95\x9C\xEA\xB5\xAD/");
  // A redirect on the same host is followed.
  r = Get(c, host_ + "/redirect-here");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, "1/G410011000020260314200000010000/33/");
  std::optional<FetchResult> probe;
  ASSERT_TRUE(c.Probe([&](const FetchResult& p) { probe = p; }));
  Wait(probe);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->ok) << probe->error;
  EXPECT_EQ(c.Pending(), 0);
}

TEST_F(WebClient, BadAnswersGiveErrors) {
  // A time-out of 400 ms keeps the slow case short, and the cap is 1 MiB.
  TWebGuideClient c({host_, 400, 1024 * 1024});
  FetchResult r = Get(c, host_ + "/missing");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 404);
  r = Get(c, host_ + "/huge");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "body above the size cap");
  r = Get(c, host_ + "/redirect-away");
  EXPECT_FALSE(r.ok);
  r = Get(c, host_ + "/slow");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no answer within the time-out");
  // The redirect must be refused before it is followed: no logged request may mention the other
  // host.
  EXPECT_EQ(Log().find("localhost"), std::string::npos);
  // A server that is gone.
  server_.kill();
  server_.waitForFinished(5000);
  r = Get(c, host_ + "/update/prerecord.asp?hwserial=S1");
  EXPECT_FALSE(r.ok);
  std::optional<FetchResult> probe;
  // The host setting is still well-formed, so the probe is accepted; that the server is gone shows
  // only in the callback's result.
  ASSERT_TRUE(c.Probe([&](const FetchResult& p) { probe = p; }));
  Wait(probe);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->ok);
}

// The whole path against the local server: a day block, then the marks list, then a newer
// day block; the mark survives the re-download, the same marks list is not applied twice,
// and a slow or broken server leaves the guide as it was.
TEST_F(WebClient, DayBlocksAndMarksFromTheServerIntoTheGuide) {
  const std::string a = "G0820011000020260314200000010000", b = "G0820011000020260314210000003000";
  auto rec = [](const std::string& code, const std::string& title) {
    return code + "/x/0/0/0/" + title + "/d/c/c/c/News/u/s/0/";
  };
  vantra::schedule::ScheduleDb db;
  vantra::schedule::GuideQueries q(db, "G082");
  TGuideImport imp(db, q, "G082");
  // A fixed day in place of the clock, so that the dates in the codes and the served file names
  // stay right.
  const TDateTime today = *vantra::schedule::EncodeDate(2026, 3, 14);
  TWebGuideClient c({host_, 400, 1024 * 1024});
  const std::string day_url = MakeGuideDayUrl(c.BaseUrl(), "20260314", "S1");
  // The header is the date, three digits of count and one of version: 20260314, 002, 1.
  Serve("update2_default.asp_date_20260314_version_0_id_S1", "202603140021/" + rec(a, "News") + rec(b, "Film"));
  Serve("update_prerecord.asp_hwserial_S1", "1/" + a + "/7/");
  ASSERT_TRUE(imp.ApplyGuideDayText(Get(c, day_url).text, 0, true, today).applied);
  // The list holds one pair, attribute 7 for the first programme.
  EXPECT_TRUE(imp.ApplyServerMarks(Get(c, MakePrerecordUrl(c.BaseUrl(), "S1")).text));
  EXPECT_FALSE(imp.ApplyServerMarks(Get(c, MakePrerecordUrl(c.BaseUrl(), "S1")).text));
  // The version digit goes from 1 to 2, which is what makes the import reload the day. The URL
  // still asks for version=0, so the file name stays the same.
  Serve("update2_default.asp_date_20260314_version_0_id_S1", "202603140022/" + rec(a, "News at 8") + rec(b, "Film"));
  ASSERT_TRUE(imp.ApplyGuideDayText(Get(c, day_url).text, 0, true, today).applied);
  auto rows = [&] {
    std::string out;
    auto st = db.connection().Prepare("SELECT PL_Name, PL_Attribute FROM ProgramList ORDER BY PL_GCode");
    while (st.Step()) out += st.Text(0) + "=" + std::to_string(st.Int(1)) + ";";
    return out;
  };
  // The title comes from the second block, the 7 from the marks list applied before it.
  EXPECT_EQ(rows(), "News at 8=7;Film=0;");
  const std::string before = rows();
  for (const char* path : {"/slow", "/missing", "/huge"}) {
    const FetchResult r = Get(c, host_ + path);
    EXPECT_FALSE(r.ok) << path;
    // The text of the failed result is handed on as it is, to show that the import refuses it too.
    EXPECT_FALSE(imp.ApplyGuideDayText(r.text, 0, true, today).applied) << path;
    EXPECT_FALSE(imp.ApplyServerMarks(r.text)) << path;
  }
  EXPECT_EQ(rows(), before);
}

// Probe, day list and day loading against the local server: with the switch off nothing is
// sent; days whose version is current are not fetched again; an empty single day says so.
TEST_F(WebClient, ProbeDayListAndLoadingDays) {
  auto rec = [](const std::string& code, const std::string& title) {
    return code + "/x/0/0/0/" + title + "/d/c/c/c/News/u/s/0/";
  };
  vantra::schedule::ScheduleDb db;
  vantra::schedule::GuideQueries q(db, "G082");
  TGuideImport imp(db, q, "G082");
  std::vector<std::string> errors, logs;
  const TDateTime today = *vantra::schedule::EncodeDate(2026, 3, 14);
  // Runs a call that takes a bool callback and waits for its value. A callback that does not come
  // within the wait counts as false.
  auto wait = [&](auto start) {
    std::optional<bool> got;
    start([&](bool v) { got = v; });
    Wait(got);
    return got.value_or(false);
  };
  {
    // The host is valid here, so the silence is due to the switch alone. The probe then reports
    // false, while loading days reports true with nothing to do.
    TWebGuide off({false, "S1", {host_}}, q, imp, [&](const std::string& e) { errors.push_back(e); },
                  [&](const std::string& l) { logs.push_back(l); });
    EXPECT_FALSE(wait([&](auto d) { off.ProbeInternet(d); }));
    EXPECT_TRUE(wait([&](auto d) { off.LoadGuideDays(2, today, today, d); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Log(), "");
  }
  // Pairs of date and version. They match the version digits of the blocks below, 2 for the 14th
  // and 1 for the 15th, which is what lets both days count as current after loading.
  Serve("update_programInformation.asp_date_20260314", "/20260314/2/20260315/1/");
  Serve("update2_default.asp_date_20260314_version_0_id_S1", "202603140012/" + rec("G0820011000020260314200000010000", "A"));
  Serve("update2_default.asp_date_20260315_version_0_id_S1", "202603150011/" + rec("G0820011000020260315200000010000", "B"));
  // Count 000 and version 1: a well-formed day without programmes, not a broken answer.
  Serve("update2_default.asp_date_20260316_version_0_id_S1", "202603160001/");
  TWebGuide web({true, "S1", {host_, 2000}}, q, imp, [&](const std::string& e) { errors.push_back(e); },
                [&](const std::string& l) { logs.push_back(l); });
  ASSERT_TRUE(wait([&](auto d) { web.ProbeInternet(d); }));
  std::optional<bool> listed;
  web.FetchProgramInformation(today, [&] { listed = true; });
  Wait(listed);
  ASSERT_EQ(web.day_list().size(), 2u);
  EXPECT_TRUE(wait([&](auto d) { web.LoadGuideDays(2, today, today, d); }));
  EXPECT_EQ(q.ReadDayVersion(today), 2);
  EXPECT_TRUE(web.IsDayVersionCurrent(today));
  const auto requests = Log();
  EXPECT_TRUE(wait([&](auto d) { web.LoadGuideDays(2, today, today, d); }));
  EXPECT_EQ(Log(), requests);  // both days current: nothing fetched
  // One day starting at today + 2, the empty 16th.
  EXPECT_FALSE(wait([&](auto d) { web.LoadGuideDays(1, today + 2, today, d); }));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "No TV program infos are found on 2026/ 3/ 16/!");
}
