// The web guide's requests on the GUI thread without blocking it: the probe of the host, the
// day list, loading days whose stored version is missing or older, and the marks list. With
// the "Connect to Internet" switch off nothing is sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/client.h"
#include "web/import.h"

namespace vantra::guide::web {

struct WebGuideOptions {
  bool enable_internet = false;
  std::string serial;
  WebGuideSettings http;
};

// From the settings of the Data key: the web guide is used with "Connect to Internet"
// ("EnableInternet" 1) on and the stream guide ("UseStreamingEpg") off; the device's
// "SerialNumber"; the service's host "WebGuideHost" (empty: nothing is sent) and the time-out
// "WebGuideTimeout" in milliseconds (500 to 60000, else 5000).
WebGuideOptions ReadWebGuideOptions();

class TWebGuide {
 public:
  using Message = std::function<void(const std::string& text)>;  // error boxes and the log
  TWebGuide(WebGuideOptions options, schedule::GuideQueries& queries, TGuideImport& import, Message error,
            Message log);

  // Connected when the switch is on and the host answers; else "Internet connection failed!".
  void ProbeInternet(std::function<void(bool)> done);
  bool connected() const { return connected_; }
  void FetchProgramInformation(TDateTime day, std::function<void()> done);
  const std::vector<DayListEntry>& day_list() const { return day_list_; }
  bool IsDayVersionCurrent(TDateTime day);
  // Loads the days first .. first + n - 1 that need it; done(false) when a request failed or
  // a single asked day has no programmes.
  void LoadGuideDays(int n, TDateTime first, TDateTime today, std::function<void(bool)> done);
  void ApplyServerMarks(std::function<void(bool)> done);
  TDateTime last_data_date() const { return last_data_date_; }

 private:
  void LoadDay(int n, TDateTime first, int k, TDateTime today, std::function<void(bool)> done);

  WebGuideOptions o_;
  schedule::GuideQueries& q_;
  TGuideImport& import_;
  Message error_, log_;
  std::unique_ptr<TWebGuideClient> client_;
  bool connected_ = false;
  std::vector<DayListEntry> day_list_;
  TDateTime last_data_date_ = 0;
};

}  // namespace vantra::guide::web
